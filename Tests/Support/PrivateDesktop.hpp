#pragma once
// A private desktop session for UI tests: an Xvfb display and a D-Bus session bus, both ended when
// the object goes. The constructor points DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process at
// them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct WindowGeometry {
  int x = -1, y = -1;  // top-left corner on the screen
  int width = 0, height = 0;
};

// The first visible window whose name matches the regular expression, looked for with xdotool
// until it shows (bounded by `seconds`).
std::optional<WindowGeometry> findWindow(const std::string& namePattern, double seconds = 20.0);

class PrivateDesktop {
 public:
  // Whether Xvfb and dbus-daemon are installed.
  static bool available();
  // Throws std::runtime_error when either does not come up.
  PrivateDesktop();
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

 private:
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
};

}  // namespace testsupport
