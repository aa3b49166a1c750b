#include "Murmeln/Inference/WidenedLogits.hpp"

#include <algorithm>
#include <cmath>

#include "Murmeln/Inference/LogitsFilters.hpp"
#include "Murmeln/Inference/VectorMath.hpp"

namespace murmeln {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The first largest of the values `load8(i)` (eight from i) and `load1(i)` give over [begin, end);
// `halves`, when given, holds them as half floats for the sixteen-lane loop where the processor
// has it. The vector loops keep lanes, each with the first index of its maximum (max_ps keeps the
// old value on NaN and on ties), merged by value, then by index.
template <class Load8, class Load1>
LogitPeak scan(int64_t begin, int64_t end, Load8&& load8, Load1&& load1, const uint16_t* halves = nullptr) {
  LogitPeak peak;
  int64_t i = begin;
  if (end > std::numeric_limits<int32_t>::max()) halves = nullptr;
#if defined(__AVX2__)
  if (halves && vec::hasAvx512() && end - begin >= 32) {
    i = begin + (end - begin) / 32 * 32;
    vec::peakOfHalvesAvx512(halves, begin, i, peak.value, peak.index);
  }
  if (end - i >= 16 && end <= std::numeric_limits<int32_t>::max()) {
    __m256 best0 = _mm256_set1_ps(kNegInf), best1 = best0;
    __m256i at0 = _mm256_set1_epi32(-1), at1 = at0;
    __m256i index0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i index1 = _mm256_add_epi32(index0, _mm256_set1_epi32(8));
    const __m256i sixteen = _mm256_set1_epi32(16);
    for (; i + 16 <= end; i += 16) {
      const __m256 x0 = load8(i), x1 = load8(i + 8);
      const __m256 above0 = _mm256_cmp_ps(x0, best0, _CMP_GT_OQ), above1 = _mm256_cmp_ps(x1, best1, _CMP_GT_OQ);
      best0 = _mm256_max_ps(x0, best0);
      best1 = _mm256_max_ps(x1, best1);
      at0 = _mm256_blendv_epi8(at0, index0, _mm256_castps_si256(above0));
      at1 = _mm256_blendv_epi8(at1, index1, _mm256_castps_si256(above1));
      index0 = _mm256_add_epi32(index0, sixteen);
      index1 = _mm256_add_epi32(index1, sixteen);
    }
    alignas(32) float values[16];
    alignas(32) int32_t indices[16];
    _mm256_store_ps(values, best0);
    _mm256_store_ps(values + 8, best1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(indices), at0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(indices + 8), at1);
    for (int k = 0; k < 16; ++k)
      if (indices[k] >= 0 && (values[k] > peak.value || (values[k] == peak.value && indices[k] < peak.index)))
        peak = {values[k], indices[k]};
  }
#endif
  // The rest lies after every index above, so only a larger value replaces the peak.
  for (; i < end; ++i) {
    const float x = load1(i);
    if (x > peak.value) peak = {x, i};
  }
  return peak;
}

}  // namespace

void WidenedLogits::load(const platform::nn::MultiArray& logits, int64_t split) {
  const auto* bits = reinterpret_cast<const uint16_t*>(logits.data<platform::nn::Float16>());
  const int64_t stride = logits.strides().empty() ? 1 : logits.strides().back();
  count_ = logits.count();
  split_ = std::clamp<int64_t>(split, 0, count_);
#if defined(__F16C__) && defined(__AVX2__)
  if (stride == 1) {
    // Read in place and widened in registers.
    halves_ = bits;
    widened_ = false;
    auto widen = [bits](int64_t i) { return vec::halfBitsToFloat(bits[i]); };
    auto widen8 = [bits](int64_t i) {
      return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i)));
    };
    below_ = scan(0, split_, widen8, widen, bits);
    from_ = scan(split_, count_, widen8, widen, bits);
    return;
  }
#endif
  halves_ = nullptr;
  widened_ = true;
  if (values_.size() < static_cast<size_t>(count_)) values_.resize(static_cast<size_t>(count_));
  float* out = values_.data();
  vec::halfToFloat(bits, static_cast<size_t>(count_), static_cast<size_t>(stride), out);
#if defined(__AVX2__)
  auto load8 = [out](int64_t i) { return _mm256_loadu_ps(out + i); };
#else
  auto load8 = [](int64_t) { return 0; };  // the vector loop is not built
#endif
  auto load1 = [out](int64_t i) { return out[i]; };
  below_ = scan(0, split_, load8, load1);
  from_ = scan(split_, count_, load8, load1);
}

LogitPeak WidenedLogits::peak() const {
  if (below_.index < 0) return from_;
  if (from_.index < 0 || below_.value >= from_.value) return below_;
  return from_;
}

float WidenedLogits::logSumExp(int64_t begin, int64_t end, float max) const {
  if (!std::isfinite(max)) return max;
  const auto n = static_cast<size_t>(end - begin);
  const float sum = widened_ ? vec::sumExp(values_.data() + begin, n, max) : vec::sumExpHalves(halves_ + begin, n, max);
  return max + std::log(sum);
}

std::span<float> WidenedLogits::values() {
  if (!widened_) {
    if (values_.size() < static_cast<size_t>(count_)) values_.resize(static_cast<size_t>(count_));
    vec::halfToFloat(halves_, static_cast<size_t>(count_), 1, values_.data());
    widened_ = true;
  }
  return {values_.data(), static_cast<size_t>(count_)};
}

void WidenedLogits::suppressBelowSplit(const platform::nn::MultiArray& logits) {
  suppressRange(logits, 0, split_);
  if (widened_) std::fill(values_.begin(), values_.begin() + split_, kNegInf);
  below_ = {};
}

}  // namespace murmeln
