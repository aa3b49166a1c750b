#pragma once
// One step's Float16 logits widened to Float32 once, for the timestamp probability rule and the
// sampler alike, with the first largest value on either side of a split (the first timestamp
// token) found in the same pass. The buffer is kept from step to step.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

// The first largest value of a range; NaN never counts. `index` is -1 when no value is above -inf.
struct LogitPeak {
  float value = -std::numeric_limits<float>::infinity();
  int64_t index = -1;
};

class WidenedLogits {
 public:
  // Widens the Float16 `logits` (any shape; the last stride steps through them); `split` is
  // clamped to [0, count].
  void load(const platform::nn::MultiArray& logits, int64_t split);

  std::span<float> values() { return {values_.data(), static_cast<size_t>(count_)}; }
  std::span<const float> values() const { return {values_.data(), static_cast<size_t>(count_)}; }
  int64_t count() const { return count_; }
  int64_t split() const { return split_; }
  const LogitPeak& below() const { return below_; }  // over [0, split)
  const LogitPeak& from() const { return from_; }    // over [split, count)
  // Over everything: ties go to the lower index.
  LogitPeak peak() const;

  // -inf over [0, split), here and in `logits` (the array load() read).
  void suppressBelowSplit(const platform::nn::MultiArray& logits);

 private:
  std::vector<float> values_;
  int64_t count_ = 0;
  int64_t split_ = 0;
  LogitPeak below_, from_;
};

}  // namespace murmeln
