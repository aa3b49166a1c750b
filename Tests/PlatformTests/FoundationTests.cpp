#include <gtest/gtest.h>

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Platform/Foundation/BootClock.hpp"
#include "Platform/Foundation/DateFormat.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/SystemLog.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one scope and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name.c_str(), value);
    tzset();
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string currentUserName() {
  passwd entry{}, *result = nullptr;
  char buffer[4096];
  getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result);
  return result ? result->pw_name : "";
}

std::string currentUserHome() {
  passwd entry{}, *result = nullptr;
  char buffer[4096];
  getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result);
  return result ? result->pw_dir : "";
}

TEST(Paths, TildeExpansion) {
  const std::string me = currentUserName();
  ASSERT_FALSE(me.empty());
  struct Case {
    const char* home;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/tester", "~", "/home/tester"},
      {"/home/tester", "~/", "/home/tester/"},
      {"/home/tester", "~/Documents/Verbatrix", "/home/tester/Documents/Verbatrix"},
      {"/home/tester/", "~/notes", "/home/tester/notes"},
      {"/", "~/notes", "/notes"},
      {"/home/tester", "~" + me + "/x", currentUserHome() + "/x"},  // ~user ignores $HOME
      {"/home/tester", "~" + me, currentUserHome()},
      {"/home/tester", "~no-such-user-4711/x", "~no-such-user-4711/x"},
      {"/home/tester", "/abs/~/x", "/abs/~/x"},
      {"/home/tester", "rel/x", "rel/x"},
      {"/home/tester", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScopedEnv env{{"HOME", c.home}};
    EXPECT_EQ(expandTilde(c.input), c.expected);
  }
  // Without $HOME the password database names the home folder.
  ScopedEnv env{{"HOME", std::nullopt}};
  EXPECT_EQ(expandTilde("~/x"), currentUserHome() + "/x");
}

TEST(Paths, XdgFoldersUseAbsoluteVariablesElseDefaults) {
  using Getter = fs::path (*)();
  struct Case {
    const char* variable;
    Getter get;
    const char* fallback;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", configHome, "/home/t/.config"},
      {"XDG_DATA_HOME", dataHome, "/home/t/.local/share"},
      {"XDG_CACHE_HOME", cacheHome, "/home/t/.cache"},
      {"XDG_STATE_HOME", stateHome, "/home/t/.local/state"},
      {"TMPDIR", temporaryDirectory, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      ScopedEnv env{{"HOME", "/home/t"}, {c.variable, "/custom/place"}};
      EXPECT_EQ(c.get(), fs::path("/custom/place"));
    }
    for (std::optional<std::string> ignored : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                               std::optional<std::string>("")}) {
      ScopedEnv env{{"HOME", "/home/t"}, {c.variable, ignored}};
      EXPECT_EQ(c.get(), fs::path(c.fallback));
    }
  }
  ScopedEnv env{{"XDG_RUNTIME_DIR", "/run/user/4711"}};
  EXPECT_EQ(runtimeDirectory(), fs::path("/run/user/4711"));
}

TEST(Paths, DocumentsFolderFromUserDirsFile) {
  std::string pattern = (fs::temp_directory_path() / "foundation-test-XXXXXX").string();
  const fs::path home = mkdtemp(pattern.data());
  struct Case {
    std::optional<std::string> userDirs;  // contents of ~/.config/user-dirs.dirs
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, home / "Documents"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/data/docs\"\n", "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home / "Documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userDirs.value_or("<none>"));
    fs::remove_all(home / ".config");
    if (c.userDirs) {
      fs::create_directories(home / ".config");
      std::ofstream(home / ".config" / "user-dirs.dirs") << *c.userDirs;
    }
    ScopedEnv env{{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DOCUMENTS_DIR", std::nullopt}};
    EXPECT_EQ(documentsDirectory(), c.expected);
  }
  fs::remove_all(home);
}

TEST(Uuid, RandomVersionFourInUpperCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = makeUuidString();
    ASSERT_TRUE(isUuidString(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (const char* bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C330", "3F2504E0_4F89-41D3-9A0C-0305E82C3301",
                          "3F2504E0-4F89-41D3-9A0C-0305E82C330G"})
    EXPECT_FALSE(isUuidString(bad)) << bad;
}

TEST(DateFormat, FixedFormatsInUtcAndLocalTime) {
  using namespace std::chrono;
  // 2026-01-02T03:04:05.678Z
  const SystemTime t = sys_days{year{2026} / January / 2} + 3h + 4min + 5s + 678ms;
  // Just before the epoch: milliseconds must count forward from the earlier second.
  const SystemTime beforeEpoch = SystemTime{} - 1ms;
  struct Case {
    const char* tz;  // POSIX rules, so no zone database is needed
    SystemTime time;
    const char* isoMillis;
    const char* iso;
    const char* fileStamp;
    const char* clock;
  };
  const Case cases[] = {
      {"UTC0", t, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z", "2026-01-02_03-04-05", "03:04:05.678"},
      {"IST-05:30", t, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z", "2026-01-02_08-34-05", "08:34:05.678"},
      {"WST+05", t, "2026-01-02T03:04:05.678Z", "2026-01-02T03:04:05Z", "2026-01-01_22-04-05", "22:04:05.678"},
      {"UTC0", beforeEpoch, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z", "1969-12-31_23-59-59",
       "23:59:59.999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv env{{"TZ", c.tz}};
    EXPECT_EQ(iso8601UtcWithMilliseconds(c.time), c.isoMillis);
    EXPECT_EQ(iso8601Utc(c.time), c.iso);
    EXPECT_EQ(localFileStamp(c.time), c.fileStamp);
    EXPECT_EQ(localClockWithMilliseconds(c.time), c.clock);
    EXPECT_EQ(parseIso8601(c.isoMillis), c.time);
  }
}

TEST(DateFormat, ParsesIsoStampsAndRejectsOthers) {
  using namespace std::chrono;
  const SystemTime base = sys_days{year{2026} / January / 2} + 3h + 4min + 5s;
  struct Case {
    const char* text;
    std::optional<SystemTime> expected;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02T03:04:05.5Z", base + 500ms},
      {"2026-01-02T05:04:05+02:00", base},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-13-02T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIso8601(c.text), c.expected);
  }
}

TEST(BootClock, AdvancesWithTheSteadyClock) {
  const auto bootBefore = BootClock::now();
  const auto steadyBefore = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - steadyBefore < std::chrono::milliseconds(5)) {
  }
  const auto elapsed = BootClock::now() - bootBefore;
  EXPECT_GE(elapsed, std::chrono::milliseconds(5));
  EXPECT_GT(bootBefore.time_since_epoch().count(), 0);
}

TEST(SystemLog, TypesMapToSyslogPrioritiesAndHonourTheMask) {
  SyslogSystemLog log("com.example.test", "Tests");
  const int saved = setlogmask(LOG_UPTO(LOG_ERR));
  struct Case {
    SystemLogType type;
    int priority;
    bool enabledUpToError;
  };
  const Case cases[] = {
      {SystemLogType::debug, LOG_DEBUG, false}, {SystemLogType::info, LOG_INFO, false},
      {SystemLogType::notice, LOG_NOTICE, false}, {SystemLogType::error, LOG_ERR, true},
      {SystemLogType::fault, LOG_CRIT, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syslogPriority(c.type), c.priority);
    EXPECT_EQ(log.isEnabled(c.type), c.enabledUpToError);
  }
  setlogmask(saved);
  EXPECT_TRUE(log.isEnabled(SystemLogType::info));
}

}  // namespace
}  // namespace platform
