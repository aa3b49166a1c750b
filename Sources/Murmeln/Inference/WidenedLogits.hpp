#pragma once
// One step's Float16 logits read once for the timestamp probability rule and the sampler alike:
// the first largest value on either side of a split (the first timestamp token) found while they
// are widened to Float32 in registers, and log-sum-exps over them. Logits that lie one after
// another are read in place; others are widened into a buffer kept from step to step.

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
  // Reads the Float16 `logits` (any shape; the last stride steps through them), which must stay
  // alive and unchanged but for suppressBelowSplit() until the next load; `split` is clamped to
  // [0, count].
  void load(const platform::nn::MultiArray& logits, int64_t split);

  int64_t count() const { return count_; }
  int64_t split() const { return split_; }
  const LogitPeak& below() const { return below_; }  // over [0, split)
  const LogitPeak& from() const { return from_; }    // over [split, count)
  // Over everything: ties go to the lower index.
  LogitPeak peak() const;
  // log(sum(exp(x))) over [begin, end), given its largest value `max` as the peaks report it;
  // `max` itself when that is not finite (-inf when nothing is above -inf).
  float logSumExp(int64_t begin, int64_t end, float max) const;
  // The values as floats, widened into the buffer now if load() read them in place.
  std::span<float> values();

  // -inf over [0, split), in `logits` (the array load() read) and in the buffer.
  void suppressBelowSplit(const platform::nn::MultiArray& logits);

 private:
  const uint16_t* halves_ = nullptr;  // the logits read in place; null when `values_` holds them
  std::vector<float> values_;
  int64_t count_ = 0;
  int64_t split_ = 0;
  bool widened_ = false;
  LogitPeak below_, from_;
};

}  // namespace murmeln
