#pragma once
// Linear resampling of a per-frame mask between sample centres, in single precision.

#include <cstdint>
#include <vector>

namespace corvane::WeightInterpolation {

struct InterpolationCoefficients {
  // Both lengths above 0.
  InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

  // Inputs must be longer than maxIndex(); an empty input gives an empty output.
  std::vector<float> interpolate(const std::vector<float>& input) const;
  int64_t maxIndex() const { return maxIndex_; }

  std::vector<int64_t> lowerIndices, upperIndices;
  std::vector<float> lowerWeights, upperWeights;
  int64_t outputLength = 0;

 private:
  int64_t maxIndex_ = 0;
};

}  // namespace corvane::WeightInterpolation
