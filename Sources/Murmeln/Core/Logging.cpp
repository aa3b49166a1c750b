#include "Murmeln/Core/Logging.hpp"

#include <cstdio>

#include "Platform/HostInfo/HostInfo.hpp"

namespace murmeln {

Logging& Logging::shared() {
  static Logging instance;
  return instance;
}

std::optional<Logging::LogLevel> Logging::levelFromRaw(int raw) {
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

void Logging::setLoggingCallback(Callback callback) {
  std::lock_guard lock(callbackMutex_);
  callback_ = std::move(callback);
}

void Logging::log(const std::string& message, LogType type) {
  Callback callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = callback_;
  }
  if (callback) {
    callback(message);
    return;
  }
  const char* tag = type == LogType::debug ? "debug" : type == LogType::info ? "info" : "error";
  std::fprintf(stderr, "[Murmeln] [%s] %s\n", tag, message.c_str());
}

std::uint64_t Logging::getMemoryUsage() {
  auto bytes = platform::currentResidentMemoryBytes();
  return bytes ? (*bytes >> 20) : 0;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
  debug(message + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

std::string Logging::formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs) {
  double t = seconds * 1000.0;
  double perRun = runs > 0 ? t / runs : 0.0;
  double share = t / fullPipelineMs * 100.0;
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", t, runs, perRun, share);
  return buffer;
}

}  // namespace murmeln
