#include "Verbatrix/ErrorReporter.hpp"

#include <algorithm>

#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "ErrorReporter";
}

std::string_view rawValue(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::transcriptionFailed: return "transcription_failed";
    case AppErrorKind::summarizationFailed: return "summarization_failed";
    case AppErrorKind::modelDownloadFailed: return "model_download_failed";
    case AppErrorKind::modelLoadFailed: return "model_load_failed";
    case AppErrorKind::mergeFailed: return "merge_failed";
    case AppErrorKind::insufficientMemory: return "insufficient_memory";
    case AppErrorKind::missingPermissions: return "missing_permissions";
    case AppErrorKind::outputDirectoryInaccessible: return "output_directory_inaccessible";
    case AppErrorKind::soundServerUnavailable: return "sound_server_unavailable";
    case AppErrorKind::audioCaptureFailed: return "audio_capture_failed";
  }
  return "";
}

std::string_view displayName(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::transcriptionFailed: return "Transcription Failed";
    case AppErrorKind::summarizationFailed: return "Summarization Failed";
    case AppErrorKind::modelDownloadFailed: return "Model Download Failed";
    case AppErrorKind::modelLoadFailed: return "Model Load Failed";
    case AppErrorKind::mergeFailed: return "Merge Failed";
    case AppErrorKind::insufficientMemory: return "Insufficient Memory";
    case AppErrorKind::missingPermissions: return "Missing Permissions";
    case AppErrorKind::outputDirectoryInaccessible: return "Output Folder Inaccessible";
    case AppErrorKind::soundServerUnavailable: return "Sound Server Unavailable";
    case AppErrorKind::audioCaptureFailed: return "Audio Capture Failed";
  }
  return "";
}

std::optional<AppErrorKind> appErrorKindFromRawValue(std::string_view raw) {
  for (AppErrorKind k : allAppErrorKinds)
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

ErrorReporter::ErrorReporter(platform::Notifier& notifier) : notifier_(notifier) {}

std::shared_ptr<ErrorReporter> ErrorReporter::create(platform::Notifier& notifier) {
  return std::shared_ptr<ErrorReporter>(new ErrorReporter(notifier));
}

std::vector<AppError> ErrorReporter::activeErrors() const {
  return queue_.sync([this] {
    std::vector<AppError> list;
    for (const auto& [kind, error] : errors_) list.push_back(error);
    std::stable_sort(list.begin(), list.end(),
                     [](const AppError& a, const AppError& b) { return a.timestamp > b.timestamp; });
    return list;
  });
}

int ErrorReporter::errorCount() const {
  return queue_.sync([this] { return static_cast<int>(errors_.size()); });
}

void ErrorReporter::report(AppErrorKind kind, std::string message, std::optional<std::string> hint) {
  std::weak_ptr<ErrorReporter> weak = weak_from_this();
  queue_.async([weak, kind, message = std::move(message), hint = std::move(hint)] {
    auto self = weak.lock();
    if (!self) return;
    AppError error{kind, message, hint, std::chrono::system_clock::now()};
    self->errors_.insert_or_assign(kind, error);
    Log::info("Error reported: [" + std::string(displayName(kind)) + "] " + message, kTag);
    if (!self->notifiedKinds_.contains(kind)) {
      // Marked even while notifications are off, so the kind stays silent until resolved.
      self->notifiedKinds_.insert(kind);
      if (self->notificationsEnabled_) self->sendNotification(error);
    }
    self->changed();
  });
}

void ErrorReporter::resolve(AppErrorKind kind) {
  std::weak_ptr<ErrorReporter> weak = weak_from_this();
  queue_.async([weak, kind] {
    auto self = weak.lock();
    if (!self) return;
    if (self->errors_.erase(kind) == 0) return;
    Log::info("Error resolved: " + std::string(displayName(kind)), kTag);
    self->notifiedKinds_.erase(kind);
    self->changed();
  });
}

void ErrorReporter::resolveAll() {
  std::weak_ptr<ErrorReporter> weak = weak_from_this();
  queue_.async([weak] {
    auto self = weak.lock();
    if (!self || self->errors_.empty()) return;
    self->errors_.clear();
    self->notifiedKinds_.clear();
    self->changed();
  });
}

void ErrorReporter::notify(std::string title, std::string body, std::string identifier) {
  std::weak_ptr<ErrorReporter> weak = weak_from_this();
  queue_.async([weak, title = std::move(title), body = std::move(body), identifier = std::move(identifier)] {
    auto self = weak.lock();
    if (!self || !self->notificationsEnabled_) return;
    self->post({identifier, title, body, false});
  });
}

void ErrorReporter::changed() {
  // A copy: the listener may replace itself while it runs (its owner can go away in the call).
  if (auto listener = onChange_) listener();
}

void ErrorReporter::setOnChange(std::function<void()> onChange) {
  // The last owner of a listener may drop it from a change call running on this queue.
  if (queue_.isCurrent()) {
    onChange_ = std::move(onChange);
    return;
  }
  queue_.sync([&] { onChange_ = std::move(onChange); });
}

void ErrorReporter::setNotificationsEnabled(bool enabled) {
  queue_.sync([&] { notificationsEnabled_ = enabled; });
}

void ErrorReporter::flush() const {
  queue_.sync([] {});
}

void ErrorReporter::sendNotification(const AppError& error) {
  std::string body = error.message;
  if (error.hint) body += "\n" + *error.hint;
  post({"error-" + std::string(rawValue(error.kind)), std::string(displayName(error.kind)), body, true});
}

void ErrorReporter::post(platform::NotificationRequest request) {
  notifier_.post(request, [](std::optional<std::string> failure) {
    if (failure) Log::info("Failed to deliver notification: " + *failure, kTag);
  });
}

}  // namespace verbatrix
