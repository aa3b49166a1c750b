#include "CorvaneAudio/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength)
    : outputLength(outputLength) {
  const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
  const float last = static_cast<float>(inputLength - 1);
  for (int64_t i = 0; i < outputLength; ++i) {
    float pos = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (pos > last) pos = last;
    if (pos <= 0) pos = 0;
    const auto lower = static_cast<int64_t>(std::floor(pos));
    const int64_t upper = std::min(inputLength - 1, lower + 1);
    const float frac = pos - static_cast<float>(lower);
    lowerIndices.push_back(lower);
    upperIndices.push_back(upper);
    lowerWeights.push_back(1.0f - frac);
    upperWeights.push_back(frac);
    maxIndex_ = std::max(maxIndex_, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
  if (input.empty()) return {};
  std::vector<float> out(outputLength);
  const auto n = static_cast<int64_t>(input.size());
  for (int64_t i = 0; i < outputLength; ++i) {
    // Guard rather than read past a too-short input.
    const float lo = lowerIndices[i] < n ? input[lowerIndices[i]] : 0.0f;
    const float hi = upperIndices[i] < n ? input[upperIndices[i]] : 0.0f;
    out[i] = lo * lowerWeights[i] + hi * upperWeights[i];
  }
  return out;
}

}  // namespace corvane::WeightInterpolation
