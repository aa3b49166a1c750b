// sumExp's and the peak scan's sixteen-lane loops, in a file of their own built for AVX-512 (VectorMath.hpp's inline
// functions are built for AVX2 and must not be compiled here).

// gcc's AVX-512 headers start some intrinsics from an undefined vector, which it then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "Murmeln/Inference/ExpLanes.hpp"

namespace murmeln::vec {

namespace {
__m512 expApprox16(__m512 x) {
  MURMELN_EXP_LANES(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_fnmadd_ps, _mm512_mul_ps, _mm512_add_ps,
                    _mm512_sub_ps, _mm512_max_ps, _mm512_cvttps_epi32, _mm512_add_epi32,
                    _mm512_slli_epi32, _mm512_castsi512_ps, _mm512_set1_epi32);
}


// sum(exp(load(i) - shift)) over sixteen-lane blocks, two accumulators.
template <class Load>
float sumExpLanes(Load load, size_t count, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 a = _mm512_setzero_ps(), b = a;
  for (size_t i = 0; i < count; i += 32) {
    a = _mm512_add_ps(a, expApprox16(_mm512_sub_ps(load(i), s)));
    b = _mm512_add_ps(b, expApprox16(_mm512_sub_ps(load(i + 16), s)));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a, b));
}
}  // namespace

float sumExpAvx512(const float* data, size_t count, float shift) {
  return sumExpLanes([data](size_t i) { return _mm512_loadu_ps(data + i); }, count, shift);
}

float sumExpHalvesAvx512(const uint16_t* bits, size_t count, float shift) {
  return sumExpLanes(
      [bits](size_t i) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i))); }, count,
      shift);
}

void peakOfHalvesAvx512(const uint16_t* bits, int64_t begin, int64_t end, float& value, int64_t& index) {
  // Two sets of sixteen lanes, each with the first index of its maximum (max_ps keeps the old
  // value on NaN and on ties); merged by value, then by index.
  __m512 best0 = _mm512_set1_ps(-__builtin_inff()), best1 = best0;
  __m512i at0 = _mm512_set1_epi32(-1), at1 = at0;
  __m512i index0 = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(begin)),
                                    _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __m512i index1 = _mm512_add_epi32(index0, _mm512_set1_epi32(16));
  const __m512i step = _mm512_set1_epi32(32);
  for (int64_t i = begin; i < end; i += 32) {
    const __m512 x0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i)));
    const __m512 x1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + i + 16)));
    at0 = _mm512_mask_mov_epi32(at0, _mm512_cmp_ps_mask(x0, best0, _CMP_GT_OQ), index0);
    at1 = _mm512_mask_mov_epi32(at1, _mm512_cmp_ps_mask(x1, best1, _CMP_GT_OQ), index1);
    best0 = _mm512_max_ps(x0, best0);
    best1 = _mm512_max_ps(x1, best1);
    index0 = _mm512_add_epi32(index0, step);
    index1 = _mm512_add_epi32(index1, step);
  }
  alignas(64) float values[32];
  alignas(64) int32_t indices[32];
  _mm512_store_ps(values, best0);
  _mm512_store_ps(values + 16, best1);
  _mm512_store_si512(indices, at0);
  _mm512_store_si512(indices + 16, at1);
  value = -__builtin_inff();
  index = -1;
  for (int k = 0; k < 32; ++k)
    if (indices[k] >= 0 && (values[k] > value || (values[k] == value && indices[k] < index))) {
      value = values[k];
      index = indices[k];
    }
}

}  // namespace murmeln::vec
