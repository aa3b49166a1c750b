// The packed ternary row sums with sixteen float lanes (called only after a run-time check).

#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>

namespace mlx::fast::avx512 {

void ternaryDot4(const float* x, const uint8_t* w, int64_t n, float* out) {
  // Sixteen weights {-1, 0, 1, 2} repeated: the permute reads the low four bits of each lane.
  const __m512 table = _mm512_setr_ps(-1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2);
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m512i b = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j)));
    const __m512 xv = _mm512_loadu_ps(x + j);
    a0 = _mm512_fmadd_ps(_mm512_maskz_permutexvar_ps(0xFFFF, b, table), xv, a0);
    a1 = _mm512_fmadd_ps(_mm512_maskz_permutexvar_ps(0xFFFF, _mm512_srli_epi32(b, 2), table), xv, a1);
    a2 = _mm512_fmadd_ps(_mm512_maskz_permutexvar_ps(0xFFFF, _mm512_srli_epi32(b, 4), table), xv, a2);
    a3 = _mm512_fmadd_ps(_mm512_maskz_permutexvar_ps(0xFFFF, _mm512_srli_epi32(b, 6), table), xv, a3);
  }
  out[0] = _mm512_reduce_add_ps(a0);
  out[1] = _mm512_reduce_add_ps(a1);
  out[2] = _mm512_reduce_add_ps(a2);
  out[3] = _mm512_reduce_add_ps(a3);
  for (; j < n; ++j)
    for (int k = 0; k < 4; ++k) out[k] += x[j] * static_cast<float>(((w[j] >> (2 * k)) & 3) - 1);
}

}  // namespace mlx::fast::avx512
