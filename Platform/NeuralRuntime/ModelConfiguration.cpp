#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

#include <algorithm>

#include "Platform/HostInfo/HostInfo.hpp"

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
  const int cores = usableCoreCount();
  if (configuration.intraOpThreads > 0) return std::min(configuration.intraOpThreads, cores);
  if (configuration.computeUnits == ComputeUnits::cpuOnly) return std::min(4, cores);
  return cores;
}

}  // namespace platform::nn
