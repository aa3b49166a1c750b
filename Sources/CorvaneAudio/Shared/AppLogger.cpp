#include "CorvaneAudio/Shared/AppLogger.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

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
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const std::string report = std::string("Failed to write to stderr: ") + std::strerror(errno) + "\n";
      std::fwrite(report.data(), 1, report.size(), stdout);
      std::fflush(stdout);
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace corvane
