#pragma once
// Times operations for callers that want metrics: wall time, resident memory before and after,
// and averages over the runs collected. The recognizer itself never runs it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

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

  // Runs `block` and records one metrics record for it; an error of the block passes through and
  // records nothing.
  template <class F>
  auto trackSession(const std::string& operation, float audioLengthSeconds, F&& block)
      -> std::pair<decltype(block()), ASRPerformanceMetrics> {
    const auto start = std::chrono::steady_clock::now();
    const float before = residentMemoryMB();
    auto value = block();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const float after = residentMemoryMB();
    ASRPerformanceMetrics metrics = record(operation, audioLengthSeconds, elapsed, std::max(before, after));
    return {std::move(value), metrics};
  }

  template <class F>
  auto trackComponent(const std::string& /*name*/, F&& block) -> std::pair<decltype(block()), double> {
    const auto start = std::chrono::steady_clock::now();
    auto value = block();
    return {std::move(value), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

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
};

}  // namespace corvane
