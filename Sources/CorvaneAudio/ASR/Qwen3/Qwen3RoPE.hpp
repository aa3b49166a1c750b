#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

// Rotary cosines and sines of the decoder: 64 frequencies, rotate-half layout (columns j and
// j + 64 equal), tables for positions below 512, computed directly beyond them.
class Qwen3RoPE {
 public:
  static constexpr int64_t headDim = 128;
  static constexpr int64_t maxPosition = 512;

  Qwen3RoPE();

  struct Rows {
    std::vector<float> cos;  // count x 128, position-major
    std::vector<float> sin;
  };
  Rows computeRange(int64_t startPosition, int64_t count) const;
  Rows compute(int64_t position) const { return computeRange(position, 1); }
  void fill(int64_t position, float* cosOut, float* sinOut) const;

  const std::vector<float>& invFreq() const { return invFreq_; }

 private:
  void computeRow(int64_t position, float* cosOut, float* sinOut) const;

  std::vector<float> invFreq_;
  std::vector<float> cosTable_;
  std::vector<float> sinTable_;
};

}  // namespace corvane
