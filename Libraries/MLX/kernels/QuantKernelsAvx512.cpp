// AVX-512 builds of the 4-bit and 8-bit affine row kernels; only called when the processor has
// AVX-512 (kernels::hasAvx512).

// GCC 12 reports its own AVX-512 intrinsics (the "undefined" register idiom) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "MLX/kernels/QuantKernels.hpp"

namespace mlx::kernels {

// Each 32-bit word of a row holds 8 codes. A block of 16 words (128 codes) is read once; code j of
// every word is shifted into the top of a float mantissa and or-ed with the bits of 1.0, giving
// 1 + c/16 exactly: one shift and one logic op per 16 codes, no integer conversion and no shuffle.
// The constant part is removed inside each block: the accumulators start from minus the lane's
// sum of x (stored after the block's 8 vectors), so large sums never cancel across the row.
namespace {

// Code j of each word, placed at the top of the mantissa; j is a constant after unrolling.
template <int J>
inline __m512i nibble(__m512i v) {
  if constexpr (J < 5) return _mm512_slli_epi32(v, 19 - 4 * J);
  else return _mm512_srli_epi32(v, 4 * J - 19);
}

// R rows against one x: every x vector is loaded once per block and used R times.
template <int R>
void qdot4Rows(const uint32_t* w, int64_t wStride, const float* xp, const float* sf, int64_t sfStride, const float* bf,
               const float* gsum, int64_t cols, int group, float* out) {
  const __m512i mant = _mm512_set1_epi32(0x00780000), one = _mm512_set1_epi32(0x3F800000);
  // Lane L covers elements 8L..8L+7 of a block, all in group (8L) / group of that block.
  const __m512i lane = _mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120);
  const __m512i gidx = group == 32 ? _mm512_srli_epi32(lane, 5)
                       : group == 64 ? _mm512_srli_epi32(lane, 6)
                                     : _mm512_srli_epi32(lane, 7);
  const int64_t perBlock = 128 / group;
  // (a & mant) | one
  auto code = [&](__m512i a) { return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(a, mant, one, 0xEA)); };
  __m512 total[R];
  for (int r = 0; r < R; ++r) total[r] = _mm512_setzero_ps();
  int64_t sOff = 0;
  // Each row is a stream of only cols / 2 bytes, too short for the hardware prefetcher to lock on
  // before it ends, so the same block of the rows two groups ahead is fetched in software (a
  // prefetch past the matrix is harmless). Measured: a single core streaming from memory goes
  // from 11 to 15.6 GB/s.
  const int64_t pf = R * wStride * 2;
  for (int64_t k = 0; k < cols; k += 128, w += 16, xp += 144, sOff += perBlock) {
    const bool full = k + 128 <= cols;
    // A last block of 32, 64 or 96 columns: only its own words, nothing of the next row.
    const __mmask16 words = full ? __mmask16(0xFFFF) : __mmask16((1u << ((cols - k) / 8)) - 1);
    for (int r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(w + r * wStride + pf), _MM_HINT_T0);
    __m512i v[R];
    __m512 a0[R], a1[R];
    for (int r = 0; r < R; ++r) {
      v[r] = full ? _mm512_loadu_si512(w + r * wStride) : _mm512_maskz_loadu_epi32(words, w + r * wStride);
      a0[r] = _mm512_loadu_ps(xp + 128);
      a1[r] = _mm512_setzero_ps();
    }
#define MLX_Q4_STEP(J, A)                                                            \
  {                                                                                  \
    const __m512 xj = _mm512_loadu_ps(xp + 16 * (J));                                \
    for (int r = 0; r < R; ++r) A[r] = _mm512_fmadd_ps(code(nibble<J>(v[r])), xj, A[r]); \
  }
    MLX_Q4_STEP(0, a0)
    MLX_Q4_STEP(1, a1)
    MLX_Q4_STEP(2, a0)
    MLX_Q4_STEP(3, a1)
    MLX_Q4_STEP(4, a0)
    MLX_Q4_STEP(5, a1)
    MLX_Q4_STEP(6, a0)
    MLX_Q4_STEP(7, a1)
#undef MLX_Q4_STEP
    for (int r = 0; r < R; ++r) {
      const __m512 sv = _mm512_permutexvar_ps(gidx, _mm512_loadu_ps(sf + r * sfStride + sOff));
      total[r] = _mm512_fmadd_ps(_mm512_add_ps(a0[r], a1[r]), sv, total[r]);
    }
  }
  // The bias term, 16 groups at a time.
  const int64_t groups = cols / group;
  for (int r = 0; r < R; ++r) {
    __m512 bias = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; g += 16) {
      const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1);
      bias = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, bf + r * sfStride + g), _mm512_maskz_loadu_ps(m, gsum + g), bias);
    }
    out[r] = 16.0f * _mm512_reduce_add_ps(total[r]) + _mm512_reduce_add_ps(bias);
  }
}

}  // namespace

void qdot4Avx512(const uint32_t* w, int64_t wStride, int rows, const float* xp, const float* sf, int64_t sfStride,
                 const float* bf, const float* gsum, int64_t cols, int group, float* out) {
  switch (rows) {
    case 4: qdot4Rows<4>(w, wStride, xp, sf, sfStride, bf, gsum, cols, group, out); return;
    case 3: qdot4Rows<3>(w, wStride, xp, sf, sfStride, bf, gsum, cols, group, out); return;
    case 2: qdot4Rows<2>(w, wStride, xp, sf, sfStride, bf, gsum, cols, group, out); return;
    default: qdot4Rows<1>(w, wStride, xp, sf, sfStride, bf, gsum, cols, group, out); return;
  }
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
