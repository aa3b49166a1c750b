#pragma once
// Loops over logits: exp with a polynomial (relative error below 2e-7 over the float range,
// 1.6e-38 for -inf), log-sum-exp, maxima; vector lanes where the file is built for them, sixteen
// where the processor has AVX-512.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__F16C__) || defined(__AVX2__)
#include <immintrin.h>
#endif


namespace murmeln::vec {

inline float expApprox(float x) {
  // exp(x) = 2^n * exp(r), r in [-ln2/2, ln2/2]
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  // Round to nearest through the 1.5 * 2^23 trick (std::nearbyint is a call and stops vectorising).
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// Half floats to floats: F16C where the file is built for it, else integer operations (the
// compiler vectorises those; a plain cast would call a conversion routine per element).
inline float bitsToFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline uint32_t floatToBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

inline float halfBitsToFloat(uint16_t h) {
  const uint32_t magnitude = static_cast<uint32_t>(h & 0x7fffu) << 13;
  const uint32_t exponent = magnitude & 0x0f800000u;
  const uint32_t normal = magnitude + ((127u - 15u) << 23) + (exponent == 0x0f800000u ? ((128u - 16u) << 23) : 0u);
  // Subnormals: renormalise through a float subtraction.
  const uint32_t subnormal = floatToBits(bitsToFloat(magnitude + ((127u - 15u + 1u) << 23)) - 6.103515625e-05f);
  const uint32_t bits = (exponent == 0 ? subnormal : normal) | (static_cast<uint32_t>(h & 0x8000u) << 16);
  return bitsToFloat(bits);
}

// `count` half floats at `stride` (elements) into `out`.
template <class Half>
void halfToFloat(const Half* data, size_t count, size_t stride, float* out) {
  static_assert(sizeof(Half) == 2);
  const auto* bits = reinterpret_cast<const uint16_t*>(data);
  if (stride == 1) {
    size_t i = 0;
#if defined(__F16C__)
    for (; i + 8 <= count; i += 8)
      _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i))));
#endif
    for (; i < count; ++i) out[i] = halfBitsToFloat(bits[i]);
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = halfBitsToFloat(bits[i * stride]);
}

#if defined(__AVX2__) && defined(__FMA__)
// expApprox on eight lanes, step for step, for x at most 0 (exponentials shifted by their largest
// value): only the lower clamp, through which NaN stays NaN (max_ps returns its second operand on
// NaN).
inline __m256 expApprox8(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-87.0f), x);
  const __m256 n = _mm256_sub_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(12582912.0f)),
                                 _mm256_set1_ps(12582912.0f));
  const __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x));
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

// sum(exp(load(i) - shift)) for `count` a multiple of 16; two accumulators of eight lanes.
template <class Load>
float sumExp256(Load load, size_t count, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 a = _mm256_setzero_ps(), b = a;
  for (size_t i = 0; i < count; i += 16) {
    a = _mm256_add_ps(a, expApprox8(_mm256_sub_ps(load(i), s)));
    b = _mm256_add_ps(b, expApprox8(_mm256_sub_ps(load(i + 8), s)));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(a, b));
  float sum = 0;
  for (float l : lanes) sum += l;
  return sum;
}
#endif

// The same for `count` a multiple of 32 on sixteen lanes, over floats or half floats
// (VectorMathAvx512.cpp); only where hasAvx512(). MLX_NO_AVX512=1 keeps the eight-lane loop, as it
// keeps the array library's.
float sumExpAvx512(const float* data, size_t count, float shift);
float sumExpHalvesAvx512(const uint16_t* bits, size_t count, float shift);
// The first largest of the half floats in [begin, end) (a multiple of 32 long, end below 2^31);
// NaN never counts; index -1 when none is above -inf.
void peakOfHalvesAvx512(const uint16_t* bits, int64_t begin, int64_t end, float& value, int64_t& index);
inline bool hasAvx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && std::getenv("MLX_NO_AVX512") == nullptr;
  return yes;
}

// The largest value; NaN never counts, -inf when nothing is larger.
inline float maxOf(const float* data, size_t count) {
  size_t i = 0;
  float m = -std::numeric_limits<float>::infinity();
#if defined(__AVX2__)
  if (count >= 16) {
    // max_ps(x, m) is x > m ? x : m, as below.
    __m256 a = _mm256_set1_ps(m), b = a;
    for (; i + 16 <= count; i += 16) {
      a = _mm256_max_ps(_mm256_loadu_ps(data + i), a);
      b = _mm256_max_ps(_mm256_loadu_ps(data + i + 8), b);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(a, b));
    for (float l : lanes) m = l > m ? l : m;
  }
#endif
  for (; i < count; ++i) m = data[i] > m ? data[i] : m;
  return m;
}

// sum(exp(data - shift)) over `count` values, `shift` at least the largest of them (or NaN when
// one is); vector lanes where the processor has them.
inline float sumExp(const float* data, size_t count, float shift) {
  float sum = 0;
  size_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (hasAvx512()) {
    i = count / 32 * 32;
    if (i) sum = sumExpAvx512(data, i, shift);
  } else {
    i = count / 16 * 16;
    if (i) sum = sumExp256([data](size_t k) { return _mm256_loadu_ps(data + k); }, i, shift);
  }
#endif
  for (; i < count; ++i) sum += expApprox(data[i] - shift);
  return sum;
}

// The same over half floats (given as their bits), widened as they are read.
inline float sumExpHalves(const uint16_t* bits, size_t count, float shift) {
  float sum = 0;
  size_t i = 0;
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
  if (hasAvx512()) {
    i = count / 32 * 32;
    if (i) sum = sumExpHalvesAvx512(bits, i, shift);
  } else {
    i = count / 16 * 16;
    auto load = [bits](size_t k) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + k))); };
    if (i) sum = sumExp256(load, i, shift);
  }
#endif
  for (; i < count; ++i) sum += expApprox(halfBitsToFloat(bits[i]) - shift);
  return sum;
}

// log(sum(exp(x))) given the largest value `m` (as maxOf finds it); -inf when all are -inf.
inline float logSumExp(const float* data, size_t count, float m) {
  if (!std::isfinite(m)) return m;
  return m + std::log(sumExp(data, count, m));
}
inline float logSumExp(const float* data, size_t count) { return logSumExp(data, count, maxOf(data, count)); }

}  // namespace murmeln::vec
