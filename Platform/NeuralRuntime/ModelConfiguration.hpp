#pragma once
// How a model is loaded. We run on the CPU only: the compute units and the low-precision flag
// are stored and reported as the callers chose them, and the units pick a thread budget.

#include <string>

namespace platform::nn {

enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; any other raw value gives "unknown(<raw>)".
std::string computeUnitsName(ComputeUnits units);

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // Threads per prediction (the caller's thread and the session's workers); 0 derives it from
  // computeUnits. See intraOpThreadCount.
  int intraOpThreads = 0;

  bool operator==(const ModelConfiguration&) const = default;
};

// The thread count a session of this configuration runs with, never above the cores the process
// may use (platform::usableCoreCount: its affinity mask, counted in physical cores) and never 0,
// so that ONNX Runtime neither starts a worker per core of the machine nor pins its workers to
// cores the process was not given. intraOpThreads 0 picks it from the compute units: cpuOnly (the
// small front ends) at most 4, every other choice all usable cores.
int intraOpThreadCount(const ModelConfiguration& configuration);

}  // namespace platform::nn
