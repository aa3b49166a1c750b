// The confirmation panel on a real X server (Xvfb) with a private session bus: a recording opens
// the panel, and clicks on its buttons keep or discard the recording.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "Platform/Defaults/InMemoryDefaultsStore.hpp"
#include "Platform/Desktop/Desktop.hpp"
#include "Tests/VerbatrixTests/Fakes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/UI/StatusBarController.hpp"

extern char** environ;

namespace verbatrix {
namespace {

using namespace testing;

// A helper process whose first output line is what the test needs (display number, bus address).
class Helper {
 public:
  Helper(std::vector<std::string> args, int announceFd) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], announceFd);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (announceFd != STDOUT_FILENO) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[512];
    while (line_.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line_.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (auto nl = line_.find('\n'); nl != std::string::npos) line_.resize(nl);
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

struct Point {
  int x = -1, y = -1;
  int width = 0;
};

// Waits (bounded) for the panel window and returns its top-left corner.
Point findPanel() {
  const std::string id = run("timeout 20 xdotool search --sync --onlyvisible --name '" +
                             std::string(StatusBarController::panelWindowTitle) + "' 2>/dev/null | head -n1");
  if (id.empty()) return {};
  const std::string geometry = run("xdotool getwindowgeometry --shell " + id);
  Point p;
  std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &p.x);
  std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &p.y);
  std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &p.width);
  return p;
}

void click(Point origin, int dx, int dy) {
  run("xdotool mousemove --sync " + std::to_string(origin.x + dx) + " " + std::to_string(origin.y + dy) +
      " click 1");
}

// Panel geometry: at least 320 wide (wider when its texts need it); 72 high without an
// application, 96 with one. The button row is near the middle; Keep (at least 64 wide) ends 14
// from the right edge, Discard 8 before Keep; the checkbox sits 8 above the bottom edge.
struct PanelClick {
  int keepX(int width) const { return width - 14 - 25; }
  int discardX(int width) const { return width - 14 - 70 - 8 - 20; }
  int rowY(bool withApp) const { return withApp ? 96 / 2 - 4 : 72 / 2 + 2; }
  int checkboxX = 14 + 8;
  int checkboxY = 96 - 8 - 9;
};

TEST(ConfirmationPanel, KeepAndDiscardByClicking) {
  if (::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v dbus-daemon >/dev/null") != 0)
    GTEST_SKIP() << "Xvfb, xdotool or dbus-daemon missing";
  // A private X server and session bus; the test's own environment points at them.
  Helper xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, 3);
  ASSERT_FALSE(xvfb.line().empty());
  ::setenv("DISPLAY", (":" + xvfb.line()).c_str(), 1);
  Helper bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, STDOUT_FILENO);
  ASSERT_FALSE(bus.line().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.line().c_str(), 1);

  auto desktop = platform::desktop::Desktop::open({"verbatrix-test", ""});
  ASSERT_NE(desktop, nullptr);

  platform::InMemoryDefaultsStore defaults;
  RecordingNotifier notifier;
  auto monitor = std::make_shared<FakeMonitor>();
  auto factory = std::make_shared<FakeFactory>();
  char pattern[] = "/tmp/verbatrix-ui-XXXXXX";
  factory->dir = ::mkdtemp(pattern);
  Config config;
  config.outputDirectory = factory->dir.string();
  auto app = App::create(config, monitor, factory, nullptr, AppEnvironment{defaults, notifier, nullptr, nullptr});

  std::atomic<int> recording{0};
  StatusBarOptions options;
  options.home = "/nonexistent";
  options.lookup = [&] {
    // The first recording has no known application; the others were started by "Meet".
    return recording.load() == 1 ? std::vector<MicInputApp>{} : std::vector<MicInputApp>{{"org.example.meet", "Meet"}};
  };
  auto controller = StatusBarController::create(app, *desktop, options);
  app->start();

  struct Case {
    const char* name;
    bool tickCheckbox;
    bool pressKeep;
    AppRunState expectedState;
    bool expectedConfirmed;
    bool expectedExcluded;
  };
  const Case cases[] = {
      {"Keep confirms the recording", false, true, AppRunState::recording, true, false},
      {"Discard discards it", false, false, AppRunState::idle, false, false},
      {"Discard with the box ticked also excludes the application", true, false, AppRunState::idle, false, true},
  };
  struct Outcome {
    bool panelFound = false;
    AppRunState state = AppRunState::idle;
    bool confirmed = false;
    bool excluded = false;
    int wavFiles = 0;
  };
  std::vector<Outcome> outcomes(std::size(cases));

  std::thread script([&] {
    const PanelClick layout;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      recording = static_cast<int>(i) + 1;
      app->micMonitorDidDetectActivation();
      const Point panel = findPanel();
      outcomes[i].panelFound = panel.x >= 0;
      if (panel.x < 0) break;
      const bool withApp = i > 0;
      if (c.tickCheckbox) click(panel, layout.checkboxX, layout.checkboxY);
      click(panel, c.pressKeep ? layout.keepX(panel.width) : layout.discardX(panel.width), layout.rowY(withApp));
      // The click reaches the coordinator through the main loop and the app queue.
      for (int tries = 0; tries < 200; ++tries) {
        app->drainQueue();
        if (c.pressKeep ? app->recordingConfirmed() : app->state() == AppRunState::idle) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      outcomes[i].state = app->state();
      outcomes[i].confirmed = app->recordingConfirmed();
      outcomes[i].excluded = app->blacklist().isBlacklisted("org.example.meet");
      int wav = 0;
      for (const auto& e : fs::directory_iterator(factory->dir)) wav += e.path().extension() == ".wav";
      outcomes[i].wavFiles = wav;
      // End the kept recording and leave the suppression of a discard behind.
      app->stopRecording();
      app->micMonitorDidDetectDeactivation();
      app->drainQueue();
    }
    app->stop(false);
    desktop->quit();
  });
  desktop->run();
  script.join();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(outcomes[i].panelFound);
    EXPECT_EQ(outcomes[i].state, cases[i].expectedState);
    EXPECT_EQ(outcomes[i].confirmed, cases[i].expectedConfirmed);
    EXPECT_EQ(outcomes[i].excluded, cases[i].expectedExcluded);
  }
  // The kept recording's tracks stay; the discarded recordings' tracks are gone.
  EXPECT_EQ(outcomes[0].wavFiles, 2);
  EXPECT_EQ(outcomes[1].wavFiles, 2);
  EXPECT_EQ(outcomes[2].wavFiles, 2);
  std::error_code ec;
  fs::remove_all(factory->dir, ec);
}

}  // namespace
}  // namespace verbatrix
