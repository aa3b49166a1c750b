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
  // Threads per prediction; 0 derives it from computeUnits: cpuOnly uses at most 4 threads (the
  // callers pick it for small front-end models), every other choice lets ONNX Runtime use all
  // physical cores.
  int intraOpThreads = 0;

  bool operator==(const ModelConfiguration&) const = default;
};

// The thread count a configuration runs with (0 = ONNX Runtime's default, all physical cores).
int intraOpThreadCount(const ModelConfiguration& configuration);

}  // namespace platform::nn
