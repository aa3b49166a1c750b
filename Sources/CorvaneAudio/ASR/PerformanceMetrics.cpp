#include "CorvaneAudio/ASR/PerformanceMetrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace corvane {
namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

std::string AggregatedMetrics::summary() const {
  return "Aggregated Metrics (" + std::to_string(sampleCount) + " samples):" + "\n- Average RTFx: " +
         format("%.1f", averageRTFx) + "x real-time" + "\n- Average Processing Time: " +
         format("%.3f", averageProcessingTime) + "s" + "\n- Max Memory Usage: " + format("%.1f", maxMemoryMB) + " MB";
}

float PerformanceMonitor::residentMemoryMB() {
  std::ifstream statm("/proc/self/statm");
  long long sizePages = 0;
  long long residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return 0;
  const double bytes = static_cast<double>(residentPages) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return static_cast<float>(bytes / 1024 / 1024);
}

ASRPerformanceMetrics PerformanceMonitor::record(const std::string& operation, float audioLengthSeconds,
                                                 double elapsedSeconds, float peakMemoryMB) {
  ASRPerformanceMetrics m;
  m.totalProcessingTime = elapsedSeconds;
  m.rtfx = audioLengthSeconds / static_cast<float>(elapsedSeconds);
  m.peakMemoryMB = peakMemoryMB;
  {
    std::lock_guard lock(mutex_);
    metrics_.push_back(m);
  }
  logger_.info(operation + " completed: " + m.summary());
  return m;
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
  std::lock_guard lock(mutex_);
  if (metrics_.empty()) return std::nullopt;
  AggregatedMetrics a;
  float rtfxSum = 0;
  double timeSum = 0;
  for (const auto& m : metrics_) {
    rtfxSum += m.rtfx;
    timeSum += m.totalProcessingTime;
    a.maxMemoryMB = std::max(a.maxMemoryMB, m.peakMemoryMB);
  }
  const auto n = static_cast<int64_t>(metrics_.size());
  a.averageRTFx = rtfxSum / static_cast<float>(n);
  a.averageProcessingTime = timeSum / static_cast<double>(n);
  a.sampleCount = n;
  return a;
}

void PerformanceMonitor::reset() {
  std::lock_guard lock(mutex_);
  metrics_.clear();
}

}  // namespace corvane
