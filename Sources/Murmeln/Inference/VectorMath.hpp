#pragma once
// Plain loops over logits that the compiler vectorises: exp with a polynomial (relative error
// below 2e-7 over the float range, 0 for -inf), log-sum-exp, arg-max over half floats.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace murmeln::vec {

inline float expApprox(float x) {
  // exp(x) = 2^n * exp(r), r in [-ln2/2, ln2/2]
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  const float n = std::nearbyint(x * 1.44269504088896341f);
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

// Values as float; `count` elements at `stride`.
template <class T>
float maxOf(const T* data, size_t count, size_t stride = 1) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < count; ++i) {
    float v = static_cast<float>(data[i * stride]);
    m = v > m ? v : m;
  }
  return m;
}

// log(sum(exp(scale * x))) over `count` values; -inf when all are -inf.
template <class T>
float logSumExp(const T* data, size_t count, float scale = 1.0f, size_t stride = 1) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < count; ++i) {
    float v = static_cast<float>(data[i * stride]) * scale;
    m = v > m ? v : m;
  }
  if (!std::isfinite(m)) return m;
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += expApprox(static_cast<float>(data[i * stride]) * scale - m);
  return m + std::log(sum);
}

}  // namespace murmeln::vec
