#include "CorvaneAudio/Shared/SystemInfo.hpp"

#include "Platform/HostInfo/HostInfo.hpp"

namespace corvane {

std::string SystemInfo::summary() { return platform::hostSummary(); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  return platform::currentResidentMemoryBytes();
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  return platform::peakResidentMemoryBytes();
}

void SystemInfo::logOnce(const AppLogger& logger) {
  // Once per process by definition, so the reporter lives as long as the process.
  static platform::HostSummaryReporter reporter;
  reporter.logOnce([&logger](const std::string& line) { logger.info(line); });
}

}  // namespace corvane
