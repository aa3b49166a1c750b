#pragma once
// The package's one logger. Off by default (level none); a recognizer's creation sets the level.
// A message goes to the installed callback, else to the platform log: a line on stderr prefixed
// with the level, and an entry in the system log under "com.tellweave.murmeln" / "Murmeln".
//
// Three tracing categories (AudioEncoding, FeatureExtractor, TranscribeTask) each have their own
// system-log logger and a signposter on it (platform::Signposter: a pair of debug entries per
// interval, the end entry carrying its duration).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Signposter.hpp"
#include "Platform/Foundation/SystemLog.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

// Begin and end events of named intervals on one log (the speech package uses the same).
using Signposter = platform::Signposter;
using SignpostScope = platform::SignpostScope;

class Logging {
 public:
  enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
  enum class LogType { debug, info, error };
  using Callback = std::function<void(const std::string&)>;

  static constexpr const char* subsystem = "com.tellweave.murmeln";

  static Logging& shared();
  static std::optional<LogLevel> levelFromRaw(int raw);

  LogLevel logLevel() const { return level_.load(); }
  void setLogLevel(LogLevel level) { level_.store(level); }
  void setLoggingCallback(Callback callback);
  // The system-log half of the platform log (syslog unless replaced, as tests do).
  std::shared_ptr<const platform::SystemLog> systemLog();
  void setSystemLog(std::shared_ptr<const platform::SystemLog> log);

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
  // At debug level: the message, " - Memory usage: ", the mebibytes and " MB".
  static void logCurrentMemoryUsage(const std::string& message);

  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%"
  static std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs);

  // A number as the log lines print it: the shortest text that reads back the same value, with
  // at least one fractional digit ("1.0", "0.25").
  static std::string shortest(double value);
  // The same for a float and a half float: the shortest text that reads back the same float.
  static std::string shortestFloat(float value);
  static std::string shortestHalf(platform::nn::Float16 value);
  // A list of half floats in that form: "[0.0, 0.2, 0.4]".
  static std::string halfList(const std::vector<platform::nn::Float16>& values);
  // A number with two decimals, as C's "%.2f" prints it ("1.50").
  static std::string twoDecimals(double value);
  // A number rounded to `digits` significant digits, all of them shown, in the global locale's
  // decimal point and grouping (0.98 gives "0.980" with three).
  static std::string significantDigits(double value, int digits);

  static Signposter::IntervalState beginSignpost(std::string_view name, Signposter& signposter);
  static void endSignpost(std::string_view name, const Signposter::IntervalState& interval, Signposter& signposter);

  // The tracing categories; each is made once, on first use.
  struct AudioEncoding {
    static const platform::SystemLog& logger();
    static Signposter& signposter();
  };
  struct FeatureExtractor {
    static const platform::SystemLog& logger();
    static Signposter& signposter();
  };
  struct TranscribeTask {
    static const platform::SystemLog& logger();
    static Signposter& signposter();
  };

  template <class... Items>
  static std::string join(const Items&... items) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << items, first = false), ...);
    return out.str();
  }

 private:
  Logging();
  std::atomic<LogLevel> level_{LogLevel::none};
  std::mutex mutex_;
  Callback callback_;
  std::shared_ptr<const platform::SystemLog> systemLog_;
};

// The memory probe as free functions, the same as Logging's.
std::uint64_t getMemoryUsage();
void logCurrentMemoryUsage(const std::string& message);

}  // namespace murmeln
