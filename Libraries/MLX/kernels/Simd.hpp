#pragma once
// Internal: small AVX2 helpers shared by the kernel files (all built with -mavx2 -mfma).

#include <immintrin.h>

namespace mlx::kernels {

// The sum of the eight lanes.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace mlx::kernels
