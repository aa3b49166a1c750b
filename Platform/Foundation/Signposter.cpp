#include "Platform/Foundation/Signposter.hpp"

#include <cstdio>
#include <string>

namespace platform {

Signposter::Signposter(std::shared_ptr<const SystemLog> log) : log_(std::move(log)) {}

std::shared_ptr<const SystemLog> Signposter::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void Signposter::setLog(std::shared_ptr<const SystemLog> log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

Signposter::IntervalState Signposter::beginInterval(std::string_view name) {
  IntervalState interval;
  interval.id = nextId_.fetch_add(1);
  interval.start = std::chrono::steady_clock::now();
  auto sink = log();
  interval.enabled = sink && sink->isEnabled(SystemLogType::debug);
  if (interval.enabled)
    sink->log(SystemLogType::debug, std::string(name) + " begin [signpost " + std::to_string(interval.id) + "]");
  return interval;
}

void Signposter::endInterval(std::string_view name, const IntervalState& interval) {
  if (!interval.enabled) return;
  auto sink = log();
  if (!sink || !sink->isEnabled(SystemLogType::debug)) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - interval.start).count();
  char duration[48];
  std::snprintf(duration, sizeof duration, "%.3f ms", ms);
  sink->log(SystemLogType::debug, std::string(name) + " end [signpost " + std::to_string(interval.id) + "] " + duration);
}

}  // namespace platform
