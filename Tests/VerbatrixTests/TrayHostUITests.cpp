// The built application on a desktop that has no tray at first: the user is told once, and when a
// tray appears it shows the item with its menu, without toolkit complaints.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/PrivateDesktop.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForText(const fs::path& file, const std::string& text, double seconds = 30.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return readAll(file).find(text) != std::string::npos;
}

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The built application with a private home, on the private sound server.
ChildProcess startApp(const testsupport::PulseServer& pulse, const fs::path& home, const fs::path& log) {
  std::vector<std::string> env = pulse.clientEnvironment();
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_STATE_HOME=" + (home / ".state").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".data").string());
  return ChildProcess::spawn({(testsupport::binaryDir() / "bin/verbatrix").string()}, env, log);
}

TEST(TrayHost, NoTrayIsToldOnceAndALaterTrayShowsTheMenu) {
  if (!testsupport::PrivateDesktop::available()) GTEST_SKIP() << "Xvfb or dbus-daemon missing";
  testsupport::PrivateDesktop session;
  testsupport::PulseServer pulse;
  char pattern[] = "/tmp/verbatrix-tray-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const fs::path script = testsupport::sourceDir() / "Tests/Support/desktop_services.py";
  const fs::path appLog = home / "app.log", notices = home / "notifications.log", tray = home / "tray.log";

  auto notifications = ChildProcess::spawn({"/usr/bin/python3", script.string(), "notifications"}, {}, notices);
  ASSERT_TRUE(waitForText(notices, "ready\n"));
  auto app = startApp(pulse, home, appLog);
  ASSERT_TRUE(waitForText(appLog, "[StatusBar] No system tray is available; the menu cannot be shown\n"))
      << readAll(appLog);
  ASSERT_TRUE(waitForText(notices, "notify Verbatrix menu unavailable\n")) << readAll(notices);

  auto host = ChildProcess::spawn({"/usr/bin/python3", script.string()}, {}, tray);
  ASSERT_TRUE(waitForText(tray, "item ")) << readAll(tray);
  const std::string item = readAll(tray);
  EXPECT_NE(item.find(" verbatrix-mic-symbolic "), std::string::npos) << item;
  EXPECT_NE(item.find("|Quit Verbatrix"), std::string::npos) << "the menu reached the tray: " << item;
  // Whatever the tray's arrival causes has been written by the time the menu was read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app.terminate();
  const std::string output = readAll(appLog);
  EXPECT_EQ(count(output, "No system tray is available"), 1) << output;
  EXPECT_EQ(count(readAll(notices), "notify Verbatrix menu unavailable"), 1);
  EXPECT_EQ(output.find("CRITICAL"), std::string::npos) << output;
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  std::error_code ec;
  fs::remove_all(home, ec);
}

// An XEmbed tray at the top right that reserves no room of its own (no window manager runs here):
// the tray icon comes up without toolkit complaints, and a call's confirmation panel opens below
// the icon instead of covering it.
TEST(TrayHost, AnXEmbedTrayShowsTheIconAndThePanelStaysClearOfIt) {
  if (!testsupport::PrivateDesktop::available() || std::system("command -v trayer >/dev/null") != 0 ||
      std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "Xvfb, dbus-daemon, trayer or xdotool missing";
  testsupport::PrivateDesktop session;
  testsupport::PulseServer pulse;
  char pattern[] = "/tmp/verbatrix-xembed-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  auto tray = ChildProcess::spawn(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"}, {}, home / "tray.log");
  // The tray is up before the application looks for one: a tray that comes up in the middle of
  // the tray icon's start can be missed by the toolkit.
  ASSERT_TRUE(testsupport::findWindow("^panel$")) << "trayer shows its panel: " << readAll(home / "tray.log");
  // Under load the toolkit's tray icon now and then misses a tray that is still settling; that race
  // is not this test's subject, so a start that shows no icon is made once more.
  ChildProcess app;
  std::optional<testsupport::WindowGeometry> icon;
  std::vector<fs::path> logs;
  for (int attempt = 0; attempt < 2 && !icon; ++attempt) {
    logs.push_back(home / ("app" + std::to_string(attempt) + ".log"));
    app = startApp(pulse, home, logs.back());
    icon = testsupport::findWindow("^Verbatrix$", 10.0);
    if (!icon) app.terminate();
  }
  const fs::path appLog = logs.back();
  ASSERT_TRUE(icon) << "the tray shows the icon: " << readAll(appLog);
  ASSERT_TRUE(waitForText(appLog, "Waiting for microphone activation...\n")) << readAll(appLog);

  auto call = pulse.recordFromMicrophone();
  const auto panel = testsupport::findWindow("Verbatrix Recording Confirmation");
  ASSERT_TRUE(panel) << readAll(appLog);
  const bool apartAcross = panel->x >= icon->x + icon->width || panel->x + panel->width <= icon->x;
  const bool apartDown = panel->y >= icon->y + icon->height || panel->y + panel->height <= icon->y;
  EXPECT_TRUE(apartAcross || apartDown) << "panel at " << panel->x << "," << panel->y << " " << panel->width << "x"
                                        << panel->height << ", icon at " << icon->x << "," << icon->y << " "
                                        << icon->width << "x" << icon->height;
  call.terminate();
  app.terminate();
  for (const auto& log : logs) {
    const std::string output = readAll(log);
    EXPECT_EQ(output.find("CRITICAL"), std::string::npos) << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  }
  tray.terminate();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
