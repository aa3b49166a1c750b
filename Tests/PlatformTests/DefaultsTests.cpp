#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "Platform/Defaults/InMemoryDefaultsStore.hpp"
#include "Platform/Defaults/JsonFileDefaultsStore.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "defaults-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void fillSample(DefaultsStore& s) {
  s.setString("name", "Verbatrix");
  s.setString("yes", "YES");
  s.setString("trueText", "true");
  s.setString("one", "1");
  s.setString("paddedZeroOne", "  +001");
  s.setString("no", "NO");
  s.setString("empty", "");
  s.setString("numberText", " 42 ");
  s.setString("decimalText", "2.5");
  s.setBool("flag", true);
  s.setBool("off", false);
  s.setInteger("count", 42);
  s.setInteger("zero", 0);
  s.setDouble("ratio", 0.5);
  s.setDouble("whole", 3.0);
  s.setDouble("negative", -2.75);
  s.setStringArray("list", {"a", "b"});
  s.setDictionary("apps", {{"org.example.call", "Example Call"}});
}

// Each backend is filled, and the file-backed one is then read back by a fresh store, so the
// table also proves that types survive the trip through the file.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<DefaultsStore>(const fs::path&)> filledThenReopened;
};

const Backend kBackends[] = {
    {"in memory",
     [](const fs::path&) {
       auto s = std::make_unique<InMemoryDefaultsStore>();
       fillSample(*s);
       return std::unique_ptr<DefaultsStore>(std::move(s));
     }},
    {"json file",
     [](const fs::path& dir) {
       {
         JsonFileDefaultsStore writer(dir / "verbatrix" / "settings.json");
         fillSample(writer);
         EXPECT_EQ(writer.lastError(), std::nullopt);
       }
       return std::unique_ptr<DefaultsStore>(std::make_unique<JsonFileDefaultsStore>(dir / "verbatrix" / "settings.json"));
     }},
};

TEST(DefaultsStore, TypedReadsFollowThePlatformConversions) {
  using S = std::optional<std::string>;
  using B = std::optional<bool>;
  using I = std::optional<std::int64_t>;
  using D = std::optional<double>;
  struct Case {
    const char* key;
    S asString;
    B asBool;
    I asInteger;
    D asDouble;
  };
  const Case cases[] = {
      {"name", "Verbatrix", false, std::nullopt, std::nullopt},
      {"yes", "YES", true, std::nullopt, std::nullopt},
      {"trueText", "true", true, std::nullopt, std::nullopt},
      {"one", "1", true, 1, 1.0},
      {"paddedZeroOne", "  +001", true, 1, 1.0},
      {"no", "NO", false, std::nullopt, std::nullopt},
      {"empty", "", false, std::nullopt, std::nullopt},
      {"numberText", " 42 ", true, 42, 42.0},
      {"decimalText", "2.5", true, std::nullopt, 2.5},
      {"flag", "1", true, 1, 1.0},
      {"off", "0", false, 0, 0.0},
      {"count", "42", true, 42, 42.0},
      {"zero", "0", false, 0, 0.0},
      {"ratio", "0.5", true, 0, 0.5},
      {"whole", "3", true, 3, 3.0},
      {"negative", "-2.75", true, -2, -2.75},
      {"list", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"apps", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Backend& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    TempFolder dir;
    auto store = backend.filledThenReopened(dir.path);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(store->stringForKey(c.key), c.asString);
      EXPECT_EQ(store->boolForKey(c.key), c.asBool);
      EXPECT_EQ(store->integerForKey(c.key), c.asInteger);
      EXPECT_EQ(store->doubleForKey(c.key), c.asDouble);
    }
    EXPECT_EQ(store->stringArrayForKey("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store->stringArrayForKey("name"), std::nullopt);
    EXPECT_EQ(store->dictionaryForKey("apps"), (StringDictionary{{"org.example.call", "Example Call"}}));
    EXPECT_EQ(store->dictionaryForKey("list"), std::nullopt);
    EXPECT_EQ(store->keys().size(), 18u);

    store->removeObjectForKey("name");
    store->setString("count", "replaced");
    EXPECT_FALSE(store->hasKey("name"));
    EXPECT_EQ(store->stringForKey("count"), "replaced");
  }
}

TEST(JsonFileDefaultsStore, ChangesPersistAndUnusableValuesAreSkipped) {
  TempFolder dir;
  const fs::path file = dir.path / "settings.json";
  {
    std::ofstream(file) << R"({"mixed": [1, "a"], "nested": {"a": {"b": 1}, "c": "d"}, "nothing": null, "kept": "x"})";
  }
  {
    JsonFileDefaultsStore store(file);
    EXPECT_EQ(store.objectForKey("mixed"), std::nullopt);
    // A dictionary keeps its readable entries when one is not a string.
    EXPECT_EQ(store.dictionaryForKey("nested"), (StringDictionary{{"c", "d"}}));
    EXPECT_EQ(store.objectForKey("nothing"), std::nullopt);
    store.removeObjectForKey("kept");
    store.setBool("added", true);
  }
  JsonFileDefaultsStore reopened(file);
  EXPECT_FALSE(reopened.hasKey("kept"));
  EXPECT_EQ(reopened.boolForKey("added"), true);
  // Values this store cannot represent are still carried through rewrites.
  EXPECT_NE(readFile(file).find("\"nested\""), std::string::npos);
}

TEST(JsonFileDefaultsStore, UnreadableFileIsNeitherUsedNorLost) {
  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& content : {std::string("{\"a\": \"tr"), std::string("[1, 2]"), std::string(), deep}) {
    SCOPED_TRACE(content.substr(0, 20));
    TempFolder dir;
    const fs::path file = dir.path / "settings.json";
    std::ofstream(file) << content;
    JsonFileDefaultsStore store(file);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_NE(store.lastError(), std::nullopt);
    // Aside at once: whatever happens to this run, the user's file is kept.
    EXPECT_EQ(readFile(dir.path / "settings.json.corrupt"), content);
    EXPECT_FALSE(fs::exists(file));
    store.setString("a", "fresh");
    EXPECT_EQ(store.lastError(), std::nullopt);
    EXPECT_EQ(readFile(dir.path / "settings.json.corrupt"), content);
    EXPECT_EQ(JsonFileDefaultsStore(file).stringForKey("a"), "fresh");
  }
}

// Executable names and folder names may hold any bytes. One such value must neither be changed on
// its way through the file nor keep any other value from being saved.
TEST(JsonFileDefaultsStore, AnyByteStringSurvivesTheFileAndBlocksNothing) {
  TempFolder dir;
  const fs::path file = dir.path / "settings.json";
  const std::string folder = "/home/u/caf\xe9 \xff\xfe/\xc3";
  const std::string exe = std::string("app\x80\0x", 6);
  const std::string tagLookalike = "$bytes:41";
  {
    JsonFileDefaultsStore store(file);
    store.setString("outputDirectory", folder);
    EXPECT_EQ(store.lastError(), std::nullopt) << *store.lastError();
    store.setDictionary("excluded", {{exe, exe}, {"$bytes", "00"}, {tagLookalike, "plain"}, {"org.example", "\xed\xa0\x80"}});
    store.setStringArray("recent", {folder, "ok", "{\"$bytes\": \"41\"}"});
    store.setBool("later", true);
    EXPECT_EQ(store.lastError(), std::nullopt) << *store.lastError();
  }
  JsonFileDefaultsStore reopened(file);
  EXPECT_EQ(reopened.lastError(), std::nullopt);
  EXPECT_EQ(reopened.stringForKey("outputDirectory"), folder);
  EXPECT_EQ(reopened.dictionaryForKey("excluded"),
            (StringDictionary{{exe, exe}, {"$bytes", "00"}, {tagLookalike, "plain"}, {"org.example", "\xed\xa0\x80"}}));
  EXPECT_EQ(reopened.stringArrayForKey("recent"), (std::vector<std::string>{folder, "ok", "{\"$bytes\": \"41\"}"}));
  EXPECT_EQ(reopened.boolForKey("later"), true);
}

TEST(JsonFileDefaultsStore, CrashMidWriteLeavesTheLastCompleteFile) {
  TempFolder dir;
  const fs::path file = dir.path / "settings.json";
  // Each write holds a counter and a large blob derived from it; a torn file would either not
  // parse or pair a counter with the wrong blob.
  const auto blobFor = [](std::int64_t n) { return std::string(200000, static_cast<char>('a' + n % 26)); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      JsonFileDefaultsStore store(file);
      for (std::int64_t n = store.integerForKey("n").value_or(0) + 1;; ++n)
        store.setDictionary("state", {{"n", std::to_string(n)}, {"blob", blobFor(n)}});
    }
    // Let the child get well into its writes, then kill it without warning.
    for (int i = 0; i < 2000; ++i) {
      JsonFileDefaultsStore probe(file);
      auto state = probe.dictionaryForKey("state");
      if (state && std::stoll(state->at("n")) > 3 + round * 3) break;
      usleep(1000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    JsonFileDefaultsStore after(file);
    EXPECT_EQ(after.lastError(), std::nullopt);
    auto state = after.dictionaryForKey("state");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->at("blob"), blobFor(std::stoll(state->at("n"))));
  }
  // Interrupted writes leave only hidden temporary files beside it, never a changed main file.
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "settings.json" || name.rfind(".settings.json.", 0) == 0) << name;
  }
}

TEST(JsonFileDefaultsStore, ConcurrentWritersLoseNothing) {
  TempFolder dir;
  const fs::path file = dir.path / "nested" / "settings.json";
  {
    JsonFileDefaultsStore store(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&store, t] {
        for (int i = 0; i < 25; ++i) store.setInteger("k" + std::to_string(t) + "-" + std::to_string(i), i);
      });
    for (auto& w : writers) w.join();
  }
  JsonFileDefaultsStore reopened(file);
  EXPECT_EQ(reopened.keys().size(), 100u);
  EXPECT_EQ(reopened.integerForKey("k3-24"), 24);
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(JsonFileDefaultsStore, LivesUnderTheConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string restore = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
  EXPECT_EQ(JsonFileDefaultsStore::fileForName("settings"), fs::path("/srv/cfg/verbatrix/settings.json"));
  if (saved)
    setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace platform
