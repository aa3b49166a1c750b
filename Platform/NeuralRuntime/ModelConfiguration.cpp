#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

#include <algorithm>
#include <thread>

namespace platform::nn {

std::string computeUnitsName(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

int intraOpThreadCount(const ModelConfiguration& configuration) {
  if (configuration.intraOpThreads > 0) return configuration.intraOpThreads;
  if (configuration.computeUnits == ComputeUnits::cpuOnly) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(4, cores);
  }
  return 0;
}

}  // namespace platform::nn
