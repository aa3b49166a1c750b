#pragma once
// The package's one logger. Off by default (level none); a recognizer's creation sets the level.
// Messages go to the installed callback, else to stderr prefixed with the level. Signposts are
// trace spans that cost nothing unless someone listens (none on this platform): they are kept as
// no-op helpers so the call sites read as the stages they time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace murmeln {

class Logging {
 public:
  enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
  enum class LogType { debug, info, error };
  using Callback = std::function<void(const std::string&)>;

  static Logging& shared();
  static std::optional<LogLevel> levelFromRaw(int raw);

  LogLevel logLevel() const { return level_.load(); }
  void setLogLevel(LogLevel level) { level_.store(level); }
  void setLoggingCallback(Callback callback);

  // Writes whatever the level.
  void log(const std::string& message, LogType type);

  template <class... Items>
  static void debug(const Items&... items) {
    if (shared().logLevel() <= LogLevel::debug) shared().log(join(items...), LogType::debug);
  }
  template <class... Items>
  static void info(const Items&... items) {
    if (shared().logLevel() <= LogLevel::info) shared().log(join(items...), LogType::info);
  }
  template <class... Items>
  static void error(const Items&... items) {
    if (shared().logLevel() <= LogLevel::error) shared().log(join(items...), LogType::error);
  }
  static bool enabled(LogLevel level) { return shared().logLevel() <= level; }

  // Resident memory in mebibytes, 0 when unknown.
  static std::uint64_t getMemoryUsage();
  static void logCurrentMemoryUsage(const std::string& message);

  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%"
  static std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs);

  template <class... Items>
  static std::string join(const Items&... items) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << items, first = false), ...);
    return out.str();
  }

 private:
  Logging() = default;
  std::atomic<LogLevel> level_{LogLevel::none};
  std::mutex callbackMutex_;
  Callback callback_;
};

}  // namespace murmeln
