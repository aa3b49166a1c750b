#include "Murmeln/Inference/WidenedLogits.hpp"

#include <algorithm>

#include "Murmeln/Inference/LogitsFilters.hpp"
#include "Murmeln/Inference/VectorMath.hpp"

namespace murmeln {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The first largest of the values `load8(i)` (eight from i) and `load1(i)` give over [begin, end);
// the loaders may store what they read. The vector loop keeps sixteen lanes, each with the first
// index of its maximum (max_ps keeps the old value on NaN and on ties), and the lanes are merged
// by value, then by index.
template <class Load8, class Load1>
LogitPeak scan(int64_t begin, int64_t end, Load8&& load8, Load1&& load1) {
  LogitPeak peak;
  int64_t i = begin;
#if defined(__AVX2__)
  if (end - begin >= 16 && end <= std::numeric_limits<int32_t>::max()) {
    __m256 best0 = _mm256_set1_ps(kNegInf), best1 = best0;
    __m256i at0 = _mm256_set1_epi32(-1), at1 = at0;
    __m256i index0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(begin)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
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
  if (values_.size() < static_cast<size_t>(count_)) values_.resize(static_cast<size_t>(count_));
  float* out = values_.data();
#if defined(__F16C__) && defined(__AVX2__)
  if (stride == 1) {
    // Widened and scanned in one pass.
    auto widen = [bits, out](int64_t i) { return out[i] = vec::halfBitsToFloat(bits[i]); };
    auto widen8 = [bits, out](int64_t i) {
      const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i)));
      _mm256_storeu_ps(out + i, x);
      return x;
    };
    below_ = scan(0, split_, widen8, widen);
    from_ = scan(split_, count_, widen8, widen);
    return;
  }
  auto load8 = [out](int64_t i) { return _mm256_loadu_ps(out + i); };
#else
  auto load8 = [](int64_t) { return 0; };  // the vector loop is not built
#endif
  auto load = [out](int64_t i) { return out[i]; };
  vec::halfToFloat(bits, static_cast<size_t>(count_), static_cast<size_t>(stride), out);
  below_ = scan(0, split_, load8, load);
  from_ = scan(split_, count_, load8, load);
}

LogitPeak WidenedLogits::peak() const {
  if (below_.index < 0) return from_;
  if (from_.index < 0 || below_.value >= from_.value) return below_;
  return from_;
}

void WidenedLogits::suppressBelowSplit(const platform::nn::MultiArray& logits) {
  suppressRange(logits, 0, split_);
  std::fill(values_.begin(), values_.begin() + split_, kNegInf);
  below_ = {};
}

}  // namespace murmeln
