#include <libnotify/notify.h>

#include <map>
#include <mutex>

#include "Platform/Notifications/Notifier.hpp"

namespace platform {

namespace {

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(const std::string& appName) : appName_(appName) {}

  ~DesktopNotifier() override {
    std::lock_guard lock(mutex_);
    for (auto& [id, n] : shown_) g_object_unref(n);
    if (initialised_) notify_uninit();
  }

  void post(const NotificationRequest& request,
            std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> failure = show(request);
    if (completion) completion(std::move(failure));
  }

 private:
  std::optional<std::string> show(const NotificationRequest& request) {
    std::lock_guard lock(mutex_);
    if (!initialised_) {
      initialised_ = notify_init(appName_.c_str());
      if (!initialised_) return std::string("the notification library could not be initialised");
    }
    NotifyNotification* n = nullptr;
    if (auto it = shown_.find(request.identifier); it != shown_.end()) {
      // Same identifier: update the notification in place so it replaces the earlier one.
      n = it->second;
      notify_notification_update(n, request.title.c_str(), request.body.c_str(), nullptr);
      notify_notification_clear_hints(n);
    } else {
      n = notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr);
      shown_[request.identifier] = n;
    }
    if (request.playSound)
      notify_notification_set_hint(n, "sound-name", g_variant_new_string("dialog-warning"));
    else
      notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return text;
    }
    return std::nullopt;
  }

  std::string appName_;
  std::mutex mutex_;
  bool initialised_ = false;
  std::map<std::string, NotifyNotification*> shown_;
};

}  // namespace

std::unique_ptr<Notifier> makeDesktopNotifier(const std::string& appName) {
  return std::make_unique<DesktopNotifier>(appName);
}

}  // namespace platform
