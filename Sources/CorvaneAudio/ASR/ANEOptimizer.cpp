#include "CorvaneAudio/ASR/ANEOptimizer.hpp"

#include "CorvaneAudio/Shared/ANEMemoryUtils.hpp"

namespace corvane {

namespace nn = platform::nn;

nn::MultiArray ANEOptimizer::createANEAlignedArray(const std::vector<int64_t>& shape, nn::MultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    if (e.code() == ANEMemoryUtils::ANEMemoryErrorCode::allocationFailed) {
      throw ANEOptimizerError(-1, "Failed to allocate ANE-aligned memory");
    }
    throw ANEOptimizerError(-1, std::string("ANE memory allocation error: ") + e.what());
  } catch (const std::exception& e) {
    throw ANEOptimizerError(-1, std::string("ANE memory allocation error: ") + e.what());
  }
}

std::vector<int64_t> ANEOptimizer::calculateOptimalStrides(const std::vector<int64_t>& shape,
                                                           nn::MultiArrayDataType /*dataType*/) {
  return ANEMemoryUtils::calculateOptimalStrides(shape);
}

nn::ComputeUnits ANEOptimizer::optimalComputeUnits(ModelType /*type*/) { return nn::ComputeUnits::cpuAndNeuralEngine; }

nn::MultiArray ANEOptimizer::createZeroCopyView(const nn::MultiArray& source, const std::vector<int64_t>& shape,
                                                int64_t offset) {
  const std::vector<int64_t> strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  // Extent of the view through its own strides: one past the last element it can address.
  int64_t viewExtent = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) throw ANEOptimizerError(-2, "View exceeds source array bounds");
    if (shape[i] == 0) {
      viewExtent = 0;
      break;
    }
    viewExtent += (shape[i] - 1) * strides[i];
  }
  if (offset < 0 || offset + viewExtent > source.extent()) {
    throw ANEOptimizerError(-2, "View exceeds source array bounds");
  }
  return nn::MultiArray::view(source, offset, shape, strides);
}

void ANEOptimizer::prefetchToNeuralEngine(const nn::MultiArray& array) { corvane::prefetchToNeuralEngine(array); }

nn::MultiArray ANEOptimizer::convertToFloat16(const nn::MultiArray& source) {
  if (source.dataType() != nn::MultiArrayDataType::float32) throw ANEOptimizerError(-3, "Input must be float32");
  nn::MultiArray out = createANEAlignedArray(source.shape(), nn::MultiArrayDataType::float16);
  out.copyFrom(source);
  return out;
}

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : features_) names.push_back(name);
  return names;
}

std::optional<nn::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const nn::FeatureProvider& source,
                                                                      const std::string& outputName,
                                                                      const std::string& inputName) {
  auto value = source.featureValue(outputName);
  if (!value) return std::nullopt;
  return ZeroCopyFeatureProvider({{inputName, *value}});
}

}  // namespace corvane
