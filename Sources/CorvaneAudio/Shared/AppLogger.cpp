#include "CorvaneAudio/Shared/AppLogger.hpp"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace corvane {
namespace {

std::mutex& subsystemMutex() {
  static std::mutex m;
  return m;
}

std::string& defaultSubsystemStorage() {
  static std::string value = "com.corvaneinference";
  return value;
}

// The system log's priority for each level. Warning and error share one, as on the platform log.
int syslogPriority(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LOG_DEBUG;
    case AppLogger::Level::info: return LOG_INFO;
    case AppLogger::Level::notice: return LOG_NOTICE;
    case AppLogger::Level::warning: return LOG_ERR;
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// Local wall-clock time as HH:mm:ss.SSS.
std::string wallClockTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_nsec / 1000000));
  return text;
}

// Writes all of `data` to `fd`; false with errno set when a write fails. A reader that has gone
// makes the write fail with EPIPE instead of raising SIGPIPE: the signal is blocked on this thread
// for the write, and the one the write raised is taken off the thread again before the mask is
// restored. A SIGPIPE that was already pending is left alone. Nothing process-wide changes.
bool writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  const bool masked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) == 0;

  bool ok = true;
  int savedErrno = 0;
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ok = false;
      savedErrno = errno;
      break;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }

  if (masked) {
    if (!ok && savedErrno == EPIPE && !wasPending) {
      const timespec noWait{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  errno = savedErrno;
  return ok;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

std::string_view AppLogger::consoleTag(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "NOTICE";
}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  defaultSubsystemStorage() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
  const int priority = syslogPriority(level);
  // setlogmask(0) reads the mask without changing it.
  if (setlogmask(0) & LOG_MASK(priority)) {
    const std::string text(message);
    syslog(LOG_USER | priority, "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), text.c_str());
  }
  if (level >= Level::warning) logToConsoleSynchronously(level, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view message) const {
  std::string line;
  line.reserve(message.size() + category_.size() + 48);
  line += '[';
  line += wallClockTime();
  line += "] [";
  line += consoleTag(level);
  line += "] [CorvaneAudio.";
  line += category_;
  line += "] ";
  line += message;
  line += '\n';

  // One write call carries the whole line; only a short write (a signal, a full pipe) continues it.
  // When standard error cannot take the line, the reason goes to standard output instead, and
  // logging carries on; if that fails too there is nowhere left to say so.
  if (writeWithoutSigpipe(STDERR_FILENO, line.data(), line.size())) return;
  const std::string notice = "Failed to write to stderr: " + std::generic_category().message(errno) + "\n";
  writeWithoutSigpipe(STDOUT_FILENO, notice.data(), notice.size());
}

}  // namespace corvane
