#pragma once
// Desktop notifications. A request whose identifier matches an earlier one replaces it on screen.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  bool playSound = false;  // the desktop's default alert sound
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Delivers at once. The completion receives the desktop's error text, or nothing on success; it
  // may run on any thread, also before post returns.
  virtual void post(const NotificationRequest& request,
                    std::function<void(std::optional<std::string> error)> completion) = 0;
};

// libnotify over the session bus. appName is what the notification server shows as the sender.
std::unique_ptr<Notifier> makeDesktopNotifier(const std::string& appName);

}  // namespace platform
