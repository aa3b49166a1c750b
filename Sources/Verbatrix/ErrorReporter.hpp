#pragma once
// The user-facing errors that are currently active, at most one per kind. The first report of a
// kind posts a notification "error-<raw kind>"; later reports of an active kind only replace its
// message. Resolving a kind lets its next report notify again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Notifications/Notifier.hpp"

namespace verbatrix {

enum class AppErrorKind {
  transcriptionFailed,
  summarizationFailed,
  modelDownloadFailed,
  modelLoadFailed,  // the speech models' files are there but the runtime cannot use them
  mergeFailed,
  insufficientMemory,
  missingPermissions,
  outputDirectoryInaccessible,
  soundServerUnavailable,  // no sound server: calls can be neither detected nor recorded
  audioCaptureFailed,      // system audio could not be captured: a recording holds the microphone alone
};

inline constexpr AppErrorKind allAppErrorKinds[] = {
    AppErrorKind::transcriptionFailed, AppErrorKind::summarizationFailed,
    AppErrorKind::modelDownloadFailed, AppErrorKind::modelLoadFailed, AppErrorKind::mergeFailed,
    AppErrorKind::insufficientMemory,  AppErrorKind::missingPermissions,
    AppErrorKind::outputDirectoryInaccessible, AppErrorKind::soundServerUnavailable,
    AppErrorKind::audioCaptureFailed};

std::string_view rawValue(AppErrorKind kind);
std::string_view displayName(AppErrorKind kind);
std::optional<AppErrorKind> appErrorKindFromRawValue(std::string_view raw);

struct AppError {
  AppErrorKind kind;
  std::string message;
  std::optional<std::string> hint;
  std::chrono::system_clock::time_point timestamp;

  bool operator==(const AppError&) const = default;
};

class ErrorReporter : public std::enable_shared_from_this<ErrorReporter> {
 public:
  // The notifier outlives the reporter (the entry point owns both).
  static std::shared_ptr<ErrorReporter> create(platform::Notifier& notifier);

  // Newest first. Synchronous on the reporter's queue: never call from onChange.
  std::vector<AppError> activeErrors() const;
  int errorCount() const;

  // Queued; each returns at once.
  void report(AppErrorKind kind, std::string message, std::optional<std::string> hint = std::nullopt);
  void resolve(AppErrorKind kind);
  void resolveAll();
  void notify(std::string title, std::string body, std::string identifier);

  // Runs on the reporter's queue after every change of the active set.
  void setOnChange(std::function<void()> onChange);
  void setNotificationsEnabled(bool enabled);

  // Waits until every queued operation has run.
  void flush() const;

 private:
  explicit ErrorReporter(platform::Notifier& notifier);
  void sendNotification(const AppError& error);
  void changed();
  void post(platform::NotificationRequest request);

  platform::Notifier& notifier_;
  mutable platform::SerialQueue queue_{"com.quorvix.verbatrix.errors"};
  std::map<AppErrorKind, AppError> errors_;
  std::set<AppErrorKind> notifiedKinds_;
  std::function<void()> onChange_;
  bool notificationsEnabled_ = true;
};

}  // namespace verbatrix
