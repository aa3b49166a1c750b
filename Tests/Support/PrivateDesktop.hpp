#pragma once
// A private desktop session for UI tests: an Xvfb display and a D-Bus session bus, both ended when
// the object goes. The constructor points DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process at
// them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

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
