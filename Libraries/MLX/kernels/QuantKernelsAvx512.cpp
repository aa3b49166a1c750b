// AVX-512 builds of the 4-bit and 8-bit affine row kernels; only called when the processor has
// AVX-512 (kernels::hasAvx512).

// GCC 12 reports its own AVX-512 intrinsics (the "undefined" register idiom) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "MLX/kernels/QuantKernels.hpp"

namespace mlx::kernels {

// Each 32-bit word of a row holds 8 codes. A block of 16 words (128 codes) is read once; code j of
// every word is shifted into the top of a float mantissa and or-ed with the bits of 1.0, giving
// 1 + c/16 exactly: one shift and one logic op per 16 codes, no integer conversion and no shuffle.
// The constant part is removed inside each block: the accumulators start from minus the lane's
// sum of x (stored after the block's 8 vectors), so large sums never cancel across the row.
float qdot4Avx512(const uint32_t* w, const float* xp, const float* sf, const float* bf, const float* gsum, int64_t cols,
                  int group) {
  const __m512i mant = _mm512_set1_epi32(0x00780000), one = _mm512_set1_epi32(0x3F800000);
  // Lane L covers elements 8L..8L+7 of a block, all in group (8L) / group of that block.
  const __m512i lane = _mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120);
  const __m512i gidx = group == 32 ? _mm512_srli_epi32(lane, 5)
                       : group == 64 ? _mm512_srli_epi32(lane, 6)
                                     : _mm512_srli_epi32(lane, 7);
  const int64_t perBlock = 128 / group;
  // (a & mant) | one
  auto code = [&](__m512i a) { return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(a, mant, one, 0xEA)); };
  __m512 total = _mm512_setzero_ps();
  for (int64_t k = 0; k < cols; k += 128) {
    const __m512i v = k + 128 <= cols ? _mm512_loadu_si512(w) : _mm512_maskz_loadu_epi32(0x00FF, w);
    __m512 a0 = _mm512_fmadd_ps(code(_mm512_slli_epi32(v, 19)), _mm512_loadu_ps(xp), _mm512_loadu_ps(xp + 128));
    __m512 a1 = _mm512_mul_ps(code(_mm512_slli_epi32(v, 15)), _mm512_loadu_ps(xp + 16));
    __m512 a2 = _mm512_mul_ps(code(_mm512_slli_epi32(v, 11)), _mm512_loadu_ps(xp + 32));
    __m512 a3 = _mm512_mul_ps(code(_mm512_slli_epi32(v, 7)), _mm512_loadu_ps(xp + 48));
    a0 = _mm512_fmadd_ps(code(_mm512_slli_epi32(v, 3)), _mm512_loadu_ps(xp + 64), a0);
    a1 = _mm512_fmadd_ps(code(_mm512_srli_epi32(v, 1)), _mm512_loadu_ps(xp + 80), a1);
    a2 = _mm512_fmadd_ps(code(_mm512_srli_epi32(v, 5)), _mm512_loadu_ps(xp + 96), a2);
    a3 = _mm512_fmadd_ps(code(_mm512_srli_epi32(v, 9)), _mm512_loadu_ps(xp + 112), a3);
    const __m512 sv = _mm512_permutexvar_ps(gidx, _mm512_loadu_ps(sf));
    total = _mm512_fmadd_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)), sv, total);
    w += 16;
    xp += 144;
    sf += perBlock;
  }
  // The bias term, 16 groups at a time.
  const int64_t groups = cols / group;
  __m512 bias = _mm512_setzero_ps();
  for (int64_t g = 0; g < groups; g += 16) {
    const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
    bias = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, bf + g), _mm512_maskz_loadu_ps(m, gsum + g), bias);
  }
  return 16.0f * _mm512_reduce_add_ps(total) + _mm512_reduce_add_ps(bias);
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
