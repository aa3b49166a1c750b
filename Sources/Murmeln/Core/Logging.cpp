#include "Murmeln/Core/Logging.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>

#include "Platform/HostInfo/HostInfo.hpp"
#include "Platform/Templates/Value.hpp"

namespace murmeln {

Logging::Logging()
    // No application bundle to take an identifier from on this platform: the package's own.
    : systemLog_(std::make_shared<platform::SyslogSystemLog>(subsystem, "Murmeln")) {}

Logging& Logging::shared() {
  static Logging instance;
  return instance;
}

std::optional<Logging::LogLevel> Logging::levelFromRaw(int raw) {
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

void Logging::setLoggingCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

std::shared_ptr<const platform::SystemLog> Logging::systemLog() {
  std::lock_guard lock(mutex_);
  return systemLog_;
}

void Logging::setSystemLog(std::shared_ptr<const platform::SystemLog> log) {
  std::lock_guard lock(mutex_);
  systemLog_ = std::move(log);
}

void Logging::log(const std::string& message, LogType type) {
  Callback callback;
  std::shared_ptr<const platform::SystemLog> systemLog;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
    systemLog = systemLog_;
  }
  if (callback) {
    callback(message);
    return;
  }
  const char* tag = type == LogType::debug ? "debug" : type == LogType::info ? "info" : "error";
  std::fprintf(stderr, "[Murmeln] [%s] %s\n", tag, message.c_str());
  if (systemLog) {
    const auto systemType = type == LogType::debug  ? platform::SystemLogType::debug
                            : type == LogType::info ? platform::SystemLogType::info
                                                    : platform::SystemLogType::error;
    systemLog->log(systemType, message);
  }
}

std::uint64_t Logging::getMemoryUsage() {
  auto bytes = platform::currentResidentMemoryBytes();
  return bytes ? (*bytes >> 20) : 0;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
  if (!enabled(LogLevel::debug)) return;
  debug(message + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

std::uint64_t getMemoryUsage() { return Logging::getMemoryUsage(); }

void logCurrentMemoryUsage(const std::string& message) { Logging::logCurrentMemoryUsage(message); }

std::string Logging::formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs) {
  double t = seconds * 1000.0;
  double perRun = runs > 0 ? t / runs : 0.0;
  double share = t / fullPipelineMs * 100.0;
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", t, runs, perRun, share);
  return buffer;
}

std::string Logging::shortest(double value) {
  char buffer[64];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ptr);
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string Logging::shortestFloat(float value) {
  if (!std::isfinite(value) || value == 0) return shortest(value);
  char buffer[64];
  // The float's shortest digits (scientific: the plain form would spell large ones out exactly),
  // read back as a double, are that double's shortest digits too.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  double wide = 0;
  std::from_chars(buffer, written.ptr, wide);
  return platform::templates::floatRepr(wide);
}

std::string Logging::shortestHalf(platform::nn::Float16 value) {
  const float wide = static_cast<float>(value);
  if (!std::isfinite(wide) || wide == 0) return shortest(wide);
  // Five significant digits tell every half float apart; fewer often do.
  char buffer[64];
  for (int precision = 0; precision < 5; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, static_cast<double>(wide));
    if (static_cast<platform::nn::Float16>(std::strtof(buffer, nullptr)) == value) break;
  }
  return platform::templates::floatRepr(std::strtod(buffer, nullptr));
}

std::string Logging::halfList(const std::vector<platform::nn::Float16>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + shortestHalf(values[i]);
  return text + "]";
}

std::string Logging::significantDigits(double value, int digits) {
  if (!std::isfinite(value) || digits < 1) return shortest(value);
  int decimals = digits - 1;
  double rounded = value;
  if (value != 0) {
    // Rounded first, so that 9.996 counts as 10.0 and shows one decimal less, and 1834 as 1830.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    const double scale = std::pow(10.0, digits - 1 - exponent);
    rounded = std::round(value * scale) / scale;
    decimals = std::max(0, digits - 1 - static_cast<int>(std::floor(std::log10(std::fabs(rounded)))));
  }
  std::ostringstream out;
  out.imbue(std::locale());
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << rounded;
  return out.str();
}

std::string Logging::twoDecimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

Signposter::IntervalState Logging::beginSignpost(std::string_view name, Signposter& signposter) {
  return signposter.beginInterval(name);
}

void Logging::endSignpost(std::string_view name, const Signposter::IntervalState& interval, Signposter& signposter) {
  signposter.endInterval(name, interval);
}

namespace {
// A category's logger and its signposter, made together on first use.
struct Category {
  explicit Category(const char* name)
      : logger(std::make_shared<platform::SyslogSystemLog>(Logging::subsystem, name)), signposter(logger) {}
  std::shared_ptr<const platform::SystemLog> logger;
  Signposter signposter;
};
}  // namespace

#define MURMELN_LOGGING_CATEGORY(Name)                     \
  namespace {                                              \
  Category& category##Name() {                             \
    static Category category(#Name);                       \
    return category;                                       \
  }                                                        \
  }                                                        \
  const platform::SystemLog& Logging::Name::logger() { return *category##Name().logger; } \
  Signposter& Logging::Name::signposter() { return category##Name().signposter; }

MURMELN_LOGGING_CATEGORY(AudioEncoding)
MURMELN_LOGGING_CATEGORY(FeatureExtractor)
MURMELN_LOGGING_CATEGORY(TranscribeTask)
#undef MURMELN_LOGGING_CATEGORY

}  // namespace murmeln
