#include "Tests/Support/PrivateDesktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/Tools.hpp"

extern char** environ;

namespace testsupport {

namespace {

// Starts a helper and returns the first line it writes on `announceFd` (bounded by 20 s).
pid_t startHelper(std::vector<std::string> args, int announceFd, std::string& line) {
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
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  pollfd p{fds[0], POLLIN, 0};
  char buf[512];
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return pid;
}

void stopHelper(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::optional<WindowGeometry> findWindow(const std::string& namePattern, double seconds) {
  WindowGeometry found;
  // xdotool gives up on an X error when a window goes away during its search, so an empty answer
  // is asked again.
  const bool shown = eventually(
      [&] {
        std::string ids;
        if (runToolCapture({"xdotool", "search", "--onlyvisible", "--name", namePattern}, ids) != 0 || ids.empty())
          return false;
        std::string geometry;
        runToolCapture({"xdotool", "getwindowgeometry", "--shell", ids.substr(0, ids.find('\n'))}, geometry);
        const size_t x = geometry.find("X="), y = geometry.find("Y="), w = geometry.find("WIDTH="),
                     h = geometry.find("HEIGHT=");
        if (x == std::string::npos || y == std::string::npos || w == std::string::npos || h == std::string::npos)
          return false;
        std::sscanf(geometry.c_str() + x, "X=%d", &found.x);
        std::sscanf(geometry.c_str() + y, "Y=%d", &found.y);
        std::sscanf(geometry.c_str() + w, "WIDTH=%d", &found.width);
        std::sscanf(geometry.c_str() + h, "HEIGHT=%d", &found.height);
        return true;
      },
      seconds);
  if (!shown) return std::nullopt;
  return found;
}

bool PrivateDesktop::available() {
  return std::system("command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null") == 0;
}

PrivateDesktop::PrivateDesktop() {
  std::string display, bus;
  // An X server resets when its last client leaves and refuses connections while it does: a probe
  // that comes and goes before the program under test connects would make that program fail to
  // open the display. The private server never resets.
  xvfb_ = startHelper({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, 3,
                      display);
  if (display.empty()) {
    stopHelper(xvfb_);
    throw std::runtime_error("Xvfb did not start");
  }
  bus_ = startHelper({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, STDOUT_FILENO, bus);
  if (bus.empty()) {
    stopHelper(bus_);
    stopHelper(xvfb_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  // The private session has no accessibility bus: GTK's bridge would look for one and leak what
  // its failed connection allocated (LeakSanitizer reports it).
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

PrivateDesktop::~PrivateDesktop() {
  stopHelper(bus_);
  stopHelper(xvfb_);
}

}  // namespace testsupport
