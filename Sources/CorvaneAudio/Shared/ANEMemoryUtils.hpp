#pragma once
// Aligned multi-arrays in the layout the speech models are fed with: 64-byte aligned memory,
// rows (the innermost dimension) of arrays with two or more dimensions padded to 16 elements.

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace corvane {

class ANEMemoryUtils {
 public:
  ANEMemoryUtils() = delete;

  static constexpr int aneAlignment = 64;  // bytes
  static constexpr int aneTileSize = 16;   // elements

  enum class ANEMemoryErrorCode { allocationFailed, invalidShape, unsupportedDataType };
  // Carries only its case; what() names it.
  class ANEMemoryError : public std::exception {
   public:
    explicit ANEMemoryError(ANEMemoryErrorCode code) : code_(code) {}
    ANEMemoryErrorCode code() const noexcept { return code_; }
    const char* what() const noexcept override;
    bool operator==(const ANEMemoryError& other) const { return code_ == other.code_; }

   private:
    ANEMemoryErrorCode code_;
  };

  // (A, B, C) -> (B*P, P, 1) with P = C rounded up to a multiple of 16; (N) -> (1); () -> ().
  static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
  // A new array over 64-byte aligned memory of at least 64 bytes holding strides[0] * shape[0]
  // elements, freed when the array goes. Throws ANEMemoryError(allocationFailed) when the memory
  // cannot be had; the array constructor's own error (platform::nn::ModelError) passes through.
  static platform::nn::MultiArray createAlignedArray(const std::vector<int64_t>& shape,
                                                     platform::nn::MultiArrayDataType dataType, bool zeroClear);
  // A view over `source`'s memory from element `offset`; strides default to the optimal ones.
  // Throws ANEMemoryError(invalidShape) when the source's bytes cannot hold offset + the view's
  // elements (or the offset is negative), and platform::nn::ModelError when the view's strided
  // extent reaches past the source.
  static platform::nn::MultiArray createZeroCopyView(const platform::nn::MultiArray& source, int64_t offset,
                                                     const std::vector<int64_t>& shape,
                                                     const std::optional<std::vector<int64_t>>& strides = std::nullopt);
  // Float16 2, Float64 8, every other type 4.
  static int getElementSize(platform::nn::MultiArrayDataType dataType);
  // Touches the array's pointer, type and count only.
  static void prefetchForANE(const platform::nn::MultiArray& array);
};

// Whether the array's data pointer is a multiple of 64.
bool isANEAligned(const platform::nn::MultiArray& array);
// The same as ANEMemoryUtils::prefetchForANE.
void prefetchForANE(const platform::nn::MultiArray& array);
// Reads the first and the last element (none of an empty array).
void prefetchToNeuralEngine(const platform::nn::MultiArray& array);

// The model's prediction, passed straight through (result or error). Blocks the calling thread,
// which is how our callers wait for asynchronous work.
platform::nn::DictionaryFeatureProvider compatPrediction(const platform::nn::Model& model,
                                                         const platform::nn::FeatureProvider& input,
                                                         const platform::nn::PredictionOptions& options = {});

}  // namespace corvane
