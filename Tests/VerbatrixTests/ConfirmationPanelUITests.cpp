// The confirmation panel on a real X server (Xvfb) with a private session bus: a recording opens
// the panel, and clicks on its buttons keep or discard the recording.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "Platform/Defaults/InMemoryDefaultsStore.hpp"
#include "Platform/Desktop/Desktop.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/PrivateDesktop.hpp"
#include "Tests/VerbatrixTests/Fakes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/UI/StatusBarController.hpp"

namespace verbatrix {
namespace {

using namespace testing;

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
  const auto window = testsupport::findWindow(StatusBarController::panelWindowTitle);
  if (!window) return {};
  return {window->x, window->y, window->width};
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
  testsupport::PrivateDesktop session;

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
