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


namespace murmeln::vec {

namespace {
// exp(x) for x at most 0 (exponentials shifted by their largest value), clamped below at -87 as
// expApprox is (NaN stays NaN: max_ps returns its second operand on NaN): exp(x) = 2^(k/16)
// exp(r) with k = round(16 x / ln 2), so |r| <= ln 2 / 32 and a cubic is enough; 2^(k mod 16 / 16)
// from a sixteen-entry table, 2^(k div 16) added to the exponent. Relative error below 2e-7.
__m512 expApprox16(__m512 x) {
  const __m512 powers = _mm512_setr_ps(0x1p+0f, 0x1.0b5586p+0f, 0x1.172b84p+0f, 0x1.2387a6p+0f, 0x1.306fe0p+0f,
                                       0x1.3dea64p+0f, 0x1.4bfdaep+0f, 0x1.5ab07ep+0f, 0x1.6a09e6p+0f, 0x1.7a1148p+0f,
                                       0x1.8ace54p+0f, 0x1.9c4918p+0f, 0x1.ae89fap+0f, 0x1.c199bep+0f, 0x1.d5818ep+0f,
                                       0x1.ea4afap+0f);
  x = _mm512_max_ps(_mm512_set1_ps(-87.0f), x);
  // Round to nearest through the 1.5 * 2^23 trick.
  const __m512 k = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(23.083120346069336f), _mm512_set1_ps(12582912.0f)),
                                 _mm512_set1_ps(12582912.0f));
  // ln 2 / 16 in two parts, the first short enough that k times it is exact.
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.0433197021484375f), x);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(1.9966364561696537e-06f), r);
  __m512 p = _mm512_fmadd_ps(r, _mm512_set1_ps(1.0f / 6.0f), _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  const __m512i n = _mm512_cvttps_epi32(k);  // the permutation reads its low four bits
  p = _mm512_mul_ps(p, _mm512_permutexvar_ps(n, powers));
  return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(p), _mm512_slli_epi32(_mm512_srai_epi32(n, 4), 23)));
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
