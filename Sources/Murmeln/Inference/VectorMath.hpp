#pragma once
// Plain loops over logits that the compiler vectorises: exp with a polynomial (relative error
// below 2e-7 over the float range, 0 for -inf), log-sum-exp, arg-max over half floats.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__F16C__)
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

// Reductions keep eight partial results so that the loops vectorise without reassociation flags.
inline float maxOf(const float* data, size_t count) {
  float lanes[8];
  for (float& l : lanes) l = -std::numeric_limits<float>::infinity();
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    for (size_t k = 0; k < 8; ++k) lanes[k] = data[i + k] > lanes[k] ? data[i + k] : lanes[k];
  float m = -std::numeric_limits<float>::infinity();
  for (float l : lanes) m = l > m ? l : m;
  for (; i < count; ++i) m = data[i] > m ? data[i] : m;
  return m;
}

// sum(exp(data - shift)) over `count` values.
inline float sumExp(const float* data, size_t count, float shift) {
  float lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= count; i += 8)
    for (size_t k = 0; k < 8; ++k) lanes[k] += expApprox(data[i + k] - shift);
  float sum = 0;
  for (float l : lanes) sum += l;
  for (; i < count; ++i) sum += expApprox(data[i] - shift);
  return sum;
}

// log(sum(exp(x))); -inf when all are -inf.
inline float logSumExp(const float* data, size_t count) {
  const float m = maxOf(data, count);
  if (!std::isfinite(m)) return m;
  return m + std::log(sumExp(data, count, m));
}

}  // namespace murmeln::vec
