// sumExp's sixteen-lane loop, in a file of its own built for AVX-512 (VectorMath.hpp's inline
// functions are built for AVX2 and must not be compiled here).

// gcc's AVX-512 headers start some intrinsics from an undefined vector, which it then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstddef>

#include "Murmeln/Inference/ExpLanes.hpp"

namespace murmeln::vec {

namespace {
__m512 expApprox16(__m512 x) {
  MURMELN_EXP_LANES(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_fnmadd_ps, _mm512_mul_ps, _mm512_add_ps,
                    _mm512_sub_ps, _mm512_min_ps, _mm512_max_ps, _mm512_cvttps_epi32, _mm512_add_epi32,
                    _mm512_slli_epi32, _mm512_castsi512_ps, _mm512_set1_epi32);
}
}  // namespace

float sumExpAvx512(const float* data, size_t count, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 a = _mm512_setzero_ps(), b = a;
  for (size_t i = 0; i < count; i += 32) {
    a = _mm512_add_ps(a, expApprox16(_mm512_sub_ps(_mm512_loadu_ps(data + i), s)));
    b = _mm512_add_ps(b, expApprox16(_mm512_sub_ps(_mm512_loadu_ps(data + i + 16), s)));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a, b));
}

}  // namespace murmeln::vec
