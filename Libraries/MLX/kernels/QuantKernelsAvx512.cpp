// AVX-512 builds of the 4-bit and 8-bit affine row kernels; only called when the processor has
// AVX-512 (kernels::hasAvx512).

// GCC 12 reports its own AVX-512 intrinsics (the "undefined" register idiom) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "MLX/kernels/QuantKernels.hpp"

namespace mlx::kernels {

void qdot4Avx512(const uint32_t* w, const float* xp, const float* gsum, const float* s, const float* b, int64_t groups,
                 int group, float* out) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(w);
  const int units = group / 32;
  __m512 total = _mm512_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    for (int u = 0; u < units; ++u) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
      const __m128i lo = _mm_and_si128(v, mask);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
      acc0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(lo)), _mm512_loadu_ps(xp), acc0);
      acc1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(hi)), _mm512_loadu_ps(xp + 16), acc1);
      bytes += 16;
      xp += 32;
    }
    // total += s * (acc0 + acc1) lane-wise; the bias term is added once per group below.
    total = _mm512_fmadd_ps(_mm512_set1_ps(s[g]), _mm512_add_ps(acc0, acc1), total);
  }
  float bias = 0.0f;
  for (int64_t g = 0; g < groups; ++g) bias += b[g] * gsum[g];
  *out = _mm512_reduce_add_ps(total) + bias;
}

void qdot8Avx512(const uint32_t* w, const float* x, const float* gsum, const float* s, const float* b, int64_t groups,
                 int group, float* out) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(w);
  __m512 total = _mm512_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    __m512 acc = _mm512_setzero_ps();
    for (int i = 0; i < group; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(v)), _mm512_loadu_ps(x + i), acc);
    }
    total = _mm512_fmadd_ps(_mm512_set1_ps(s[g]), acc, total);
    bytes += group;
    x += group;
  }
  float bias = 0.0f;
  for (int64_t g = 0; g < groups; ++g) bias += b[g] * gsum[g];
  *out = _mm512_reduce_add_ps(total) + bias;
}

}  // namespace mlx::kernels
