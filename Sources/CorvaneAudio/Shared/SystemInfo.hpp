#pragma once
// The machine the speech package runs on, as one log line, plus the process's resident memory.
// Model loading appends summary() to its compile-time log lines so that load timings can be read
// against the hardware.

#include <cstdint>
#include <optional>
#include <string>

#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

struct SystemInfo {
#if defined(__aarch64__)
  static constexpr bool isAppleSilicon = true;
#else
  static constexpr bool isAppleSilicon = false;
#endif
  static constexpr bool isIntelMac = false;

  // "<os>, arch=<arch>, chip=<cpu>, cores=<active>/<total>, mem=<1024-based>, rosetta=false".
  static std::string summary();
  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();
  // The first call in the process writes "Host environment: <summary>" at info level through
  // its logger; every later call, from any thread and with any logger, writes nothing.
  static void logOnce(const AppLogger& logger);
};

}  // namespace corvane
