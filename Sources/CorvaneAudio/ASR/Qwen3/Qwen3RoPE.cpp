#include "CorvaneAudio/ASR/Qwen3/Qwen3RoPE.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

Qwen3RoPE::Qwen3RoPE()
    : invFreq_(headDim / 2), cosTable_(static_cast<size_t>(maxPosition * headDim)), sinTable_(static_cast<size_t>(maxPosition * headDim)) {
  for (int64_t j = 0; j < headDim / 2; ++j) {
    invFreq_[j] = 1.0f / std::pow(1000000.0f, static_cast<float>(2 * j) * (1.0f / static_cast<float>(headDim)));
  }
  for (int64_t p = 0; p < maxPosition; ++p) computeRow(p, &cosTable_[p * headDim], &sinTable_[p * headDim]);
}

void Qwen3RoPE::computeRow(int64_t position, float* cosOut, float* sinOut) const {
  const int64_t half = headDim / 2;
  for (int64_t j = 0; j < half; ++j) {
    const float angle = invFreq_[j] * static_cast<float>(position);
    cosOut[j] = cosOut[j + half] = std::cos(angle);
    sinOut[j] = sinOut[j + half] = std::sin(angle);
  }
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(int64_t startPosition, int64_t count) const {
  count = std::max<int64_t>(count, 0);
  Rows rows{std::vector<float>(static_cast<size_t>(count * headDim)), std::vector<float>(static_cast<size_t>(count * headDim))};
  const bool fromTable = startPosition >= 0 && startPosition + count <= maxPosition;
  for (int64_t i = 0; i < count; ++i) {
    if (fromTable) {
      std::copy_n(&cosTable_[(startPosition + i) * headDim], headDim, &rows.cos[i * headDim]);
      std::copy_n(&sinTable_[(startPosition + i) * headDim], headDim, &rows.sin[i * headDim]);
    } else {
      computeRow(startPosition + i, &rows.cos[i * headDim], &rows.sin[i * headDim]);
    }
  }
  return rows;
}

void Qwen3RoPE::fill(int64_t position, float* cosOut, float* sinOut) const {
  if (position >= 0 && position < maxPosition) {
    std::copy_n(&cosTable_[position * headDim], headDim, cosOut);
    std::copy_n(&sinTable_[position * headDim], headDim, sinOut);
  } else {
    computeRow(position, cosOut, sinOut);
  }
}

}  // namespace corvane
