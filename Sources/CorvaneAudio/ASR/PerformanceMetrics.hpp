#pragma once
// Times operations for callers that want metrics: wall time, resident memory before and after,
// signposts around each run, and averages over the runs collected. The recognizer itself never
// runs it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/Foundation/Signposter.hpp"

namespace corvane {

struct AggregatedMetrics {
  float averageRTFx = 0;
  double averageProcessingTime = 0;  // seconds
  float maxMemoryMB = 0;
  int64_t sampleCount = 0;
  std::string summary() const;
};

class PerformanceMonitor {
 public:
  PerformanceMonitor() = default;

  // Runs `block` inside an "ASR.Operation" signpost and records one metrics record for it; an
  // error of the block passes through, records nothing and leaves the signpost without its end.
  template <class F>
  auto trackSession(const std::string& operation, float audioLengthSeconds, F&& block)
      -> std::pair<decltype(block()), ASRPerformanceMetrics> {
    const auto interval = signpostLogger_.beginInterval("ASR.Operation");
    const auto start = std::chrono::steady_clock::now();
    const float before = residentMemoryMB();
    auto value = block();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const float after = residentMemoryMB();
    signpostLogger_.endInterval("ASR.Operation", interval);
    ASRPerformanceMetrics metrics = record(operation, audioLengthSeconds, elapsed, std::max(before, after));
    return {std::move(value), metrics};
  }

  // Times `block` inside an "ASR.Component" signpost (not ended when the block throws).
  template <class F>
  auto trackComponent(const std::string& /*name*/, F&& block) -> std::pair<decltype(block()), double> {
    const auto interval = signpostLogger_.beginInterval("ASR.Component");
    const auto start = std::chrono::steady_clock::now();
    auto value = block();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signpostLogger_.endInterval("ASR.Component", interval);
    return {std::move(value), elapsed};
  }

  // The monitor's signposts: the package's default log subsystem, category "Performance".
  platform::Signposter& signpostLogger() { return signpostLogger_; }

  std::optional<AggregatedMetrics> getAggregatedMetrics() const;
  void reset();

  // Resident memory of the process in MiB; 0 when it cannot be read.
  static float residentMemoryMB();

  // Appends a record for a run of `elapsedSeconds` and logs its summary.
  ASRPerformanceMetrics record(const std::string& operation, float audioLengthSeconds, double elapsedSeconds,
                               float peakMemoryMB);

 private:
  AppLogger logger_{"Performance"};
  mutable std::mutex mutex_;
  std::vector<ASRPerformanceMetrics> metrics_;
  platform::Signposter signpostLogger_{
      std::make_shared<platform::SyslogSystemLog>(AppLogger::defaultSubsystem(), "Performance")};
};

}  // namespace corvane
