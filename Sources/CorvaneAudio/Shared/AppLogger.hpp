#pragma once
// The speech package's logging facade. Every message goes to the system log (syslog) under the
// logger's subsystem and category; warnings, errors and faults are also written synchronously to
// standard error as one line:
//   [HH:mm:ss.SSS] [WARN] [CorvaneAudio.<category>] <message>\n
// The prefix is always "CorvaneAudio.", whatever the subsystem. Logging never fails or throws.
// Values are cheap to copy and safe to use from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // None for any raw value outside 0...5.
  static std::optional<Level> levelFromRawValue(int rawValue);
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static std::string_view consoleTag(Level level);

  // Read when a logger is made with a category alone; a change affects only loggers made later.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  // Public: other components log with a level chosen at run time.
  void log(Level level, std::string_view message) const;

 private:
  void logToConsoleSynchronously(Level level, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace corvane
