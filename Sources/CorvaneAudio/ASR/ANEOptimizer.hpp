#pragma once
// Helpers that make and reuse the recognizer's aligned model arrays: aligned allocation with the
// recognizer's error texts, bounds-checked views, 16-bit conversion, touching arrays before a
// prediction, and the compute units per model kind. Also the zero-copy feature provider.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureProvider.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace corvane {

// An error of the domain "ANEOptimizer": -1 allocation, -2 view bounds, -3 wrong input type.
class ANEOptimizerError : public std::runtime_error {
 public:
  ANEOptimizerError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain = "ANEOptimizer";
  int code() const noexcept { return code_; }

 private:
  int code_;
};

struct ANEOptimizer {
  ANEOptimizer() = delete;

  static constexpr int64_t aneAlignment = 64;
  static constexpr int64_t aneTileSize = 16;

  enum class ModelType { encoder, decoder, joint };

  // Not cleared. Throws ANEOptimizerError(-1).
  static platform::nn::MultiArray createANEAlignedArray(const std::vector<int64_t>& shape,
                                                        platform::nn::MultiArrayDataType dataType);
  static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape,
                                                      platform::nn::MultiArrayDataType dataType);
  static platform::nn::ComputeUnits optimalComputeUnits(ModelType type);
  // A view of `shape` with the aligned layout, starting `offset` elements into the source's
  // memory. Every element the view addresses through its strides must lie within the source's
  // memory, else ANEOptimizerError(-2).
  static platform::nn::MultiArray createZeroCopyView(const platform::nn::MultiArray& source,
                                                     const std::vector<int64_t>& shape, int64_t offset);
  // Reads the first and the last element, to touch the memory before a prediction.
  static void prefetchToNeuralEngine(const platform::nn::MultiArray& array);
  // A new aligned 16-bit array with the same shape and values (element by element, through both
  // layouts). Throws ANEOptimizerError(-3) for a source that is not 32-bit float.
  static platform::nn::MultiArray convertToFloat16(const platform::nn::MultiArray& source);
};

// Hands one model's outputs to the next without copying.
class ZeroCopyFeatureProvider final : public platform::nn::FeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, platform::nn::FeatureValue> features)
      : features_(std::move(features)) {}

  std::vector<std::string> featureNames() const override;
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, platform::nn::FeatureValue>& features() const { return features_; }

  // The source's value for `outputName` under `inputName`, or none when the source lacks it.
  static std::optional<ZeroCopyFeatureProvider> chain(const platform::nn::FeatureProvider& source,
                                                      const std::string& outputName, const std::string& inputName);

 private:
  std::map<std::string, platform::nn::FeatureValue> features_;
};

}  // namespace corvane
