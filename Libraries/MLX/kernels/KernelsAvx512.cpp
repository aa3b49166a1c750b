// The dot and accumulate kernels with 16-lane vectors (only called when the processor has
// AVX-512). As in the AVX2 build, every element source runs the same operations in the same
// order, so a 16-bit row gives the bits its float32 copy would; tails are masked loads of zeros.

// gcc's AVX-512 headers start some intrinsics from an undefined vector, which it then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "MLX/kernels/Kernels.hpp"

namespace mlx::kernels::avx512 {

namespace {

struct F32 {
  using T = float;
  static __m512 load(const float* p) { return _mm512_loadu_ps(p); }
  static __m512 load(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
};
struct F16 {
  using T = uint16_t;
  static __m512 load(const uint16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static __m512 load(const uint16_t* p, __mmask16 m) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p)); }
};
struct BF16 {
  using T = uint16_t;
  static __m512 widen(__m256i h) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)); }
  static __m512 load(const uint16_t* p) { return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static __m512 load(const uint16_t* p, __mmask16 m) { return widen(_mm256_maskz_loadu_epi16(m, p)); }
};

inline __mmask16 tail(int64_t left) { return static_cast<__mmask16>((1u << left) - 1); }

template <class S>
float dotRows(const float* a, const typename S::T* b, int64_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), S::load(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), S::load(b + i + 16), acc1);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), S::load(b + i), acc0);
  if (i < n) {
    const __mmask16 m = tail(n - i);
    acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), S::load(b + i, m), acc1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

template <class S>
void axpyRows(float a, const typename S::T* x, float* y, int64_t n) {
  const __m512 va = _mm512_set1_ps(a);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_fmadd_ps(va, S::load(x + i), _mm512_loadu_ps(y + i)));
  if (i < n) {
    const __mmask16 m = tail(n - i);
    _mm512_mask_storeu_ps(y + i, m, _mm512_fmadd_ps(va, S::load(x + i, m), _mm512_maskz_loadu_ps(m, y + i)));
  }
}

// out[t] = the sum of the lanes of a_t.
inline void sum4(__m512 a0, __m512 a1, __m512 a2, __m512 a3, float* out) {
  // Halves folded pairwise, then 128-bit quarters: s holds four partial sums per row.
  const __m512 lo01 = _mm512_shuffle_f32x4(a0, a1, 0x44), hi01 = _mm512_shuffle_f32x4(a0, a1, 0xEE);
  const __m512 lo23 = _mm512_shuffle_f32x4(a2, a3, 0x44), hi23 = _mm512_shuffle_f32x4(a2, a3, 0xEE);
  const __m512 s01 = _mm512_add_ps(lo01, hi01), s23 = _mm512_add_ps(lo23, hi23);  // [a0 256 | a1 256]
  const __m512 lo = _mm512_shuffle_f32x4(s01, s23, 0x88), hi = _mm512_shuffle_f32x4(s01, s23, 0xDD);
  const __m512 s = _mm512_add_ps(lo, hi);  // 128 bits per row: a0, a1, a2, a3
  // Pairwise sums within 128-bit lanes: h = [a0 a0 a2 a2 | a1 a1 a3 a3], then [a0 a2 .. | a1 a3 ..].
  const __m256 h = _mm256_hadd_ps(_mm512_castps512_ps256(s), _mm512_extractf32x8_ps(s, 1));
  const __m256 h2 = _mm256_hadd_ps(h, h);
  const __m128 even = _mm256_castps256_ps128(h2), odd = _mm256_extractf128_ps(h2, 1);
  out[0] = _mm_cvtss_f32(even);
  out[1] = _mm_cvtss_f32(odd);
  out[2] = _mm_cvtss_f32(_mm_movehdup_ps(even));
  out[3] = _mm_cvtss_f32(_mm_movehdup_ps(odd));
}

template <class S>
void dot4Rows(const typename S::T* q, const float* k, int64_t stride, int64_t n, float* out) {
  const float* k0 = k;
  const float* k1 = k + stride;
  const float* k2 = k + 2 * stride;
  const float* k3 = k + 3 * stride;
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 vq = S::load(q + i);
    a0 = _mm512_fmadd_ps(vq, _mm512_loadu_ps(k0 + i), a0);
    a1 = _mm512_fmadd_ps(vq, _mm512_loadu_ps(k1 + i), a1);
    a2 = _mm512_fmadd_ps(vq, _mm512_loadu_ps(k2 + i), a2);
    a3 = _mm512_fmadd_ps(vq, _mm512_loadu_ps(k3 + i), a3);
  }
  if (i < n) {
    const __mmask16 m = tail(n - i);
    const __m512 vq = S::load(q + i, m);
    a0 = _mm512_fmadd_ps(vq, _mm512_maskz_loadu_ps(m, k0 + i), a0);
    a1 = _mm512_fmadd_ps(vq, _mm512_maskz_loadu_ps(m, k1 + i), a1);
    a2 = _mm512_fmadd_ps(vq, _mm512_maskz_loadu_ps(m, k2 + i), a2);
    a3 = _mm512_fmadd_ps(vq, _mm512_maskz_loadu_ps(m, k3 + i), a3);
  }
  sum4(a0, a1, a2, a3, out);
}

template <class S>
void axpy4Rows(const float* a, const typename S::T* x, int64_t stride, float* y, int64_t n) {
  const typename S::T* x0 = x;
  const typename S::T* x1 = x + stride;
  const typename S::T* x2 = x + 2 * stride;
  const typename S::T* x3 = x + 3 * stride;
  const __m512 c0 = _mm512_set1_ps(a[0]), c1 = _mm512_set1_ps(a[1]), c2 = _mm512_set1_ps(a[2]),
               c3 = _mm512_set1_ps(a[3]);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 acc = _mm512_loadu_ps(y + i);
    acc = _mm512_fmadd_ps(c0, S::load(x0 + i), acc);
    acc = _mm512_fmadd_ps(c1, S::load(x1 + i), acc);
    acc = _mm512_fmadd_ps(c2, S::load(x2 + i), acc);
    acc = _mm512_fmadd_ps(c3, S::load(x3 + i), acc);
    _mm512_storeu_ps(y + i, acc);
  }
  if (i < n) {
    const __mmask16 m = tail(n - i);
    __m512 acc = _mm512_maskz_loadu_ps(m, y + i);
    acc = _mm512_fmadd_ps(c0, S::load(x0 + i, m), acc);
    acc = _mm512_fmadd_ps(c1, S::load(x1 + i, m), acc);
    acc = _mm512_fmadd_ps(c2, S::load(x2 + i, m), acc);
    acc = _mm512_fmadd_ps(c3, S::load(x3 + i, m), acc);
    _mm512_mask_storeu_ps(y + i, m, acc);
  }
}

}  // namespace

float dot(const float* a, const float* b, int64_t n) { return dotRows<F32>(a, b, n); }
void axpy(float a, const float* x, float* y, int64_t n) { axpyRows<F32>(a, x, y, n); }
void dot4(const float* q, const float* k, int64_t stride, int64_t n, float* out) { dot4Rows<F32>(q, k, stride, n, out); }
void axpy4(const float* a, const float* x, int64_t stride, float* y, int64_t n) { axpy4Rows<F32>(a, x, stride, y, n); }

float dot(const float* a, const uint16_t* b, Half t, int64_t n) {
  return t == Half::F16 ? dotRows<F16>(a, b, n) : dotRows<BF16>(a, b, n);
}
void axpy(float a, const uint16_t* x, Half t, float* y, int64_t n) {
  t == Half::F16 ? axpyRows<F16>(a, x, y, n) : axpyRows<BF16>(a, x, y, n);
}
void dot4(const uint16_t* q, Half t, const float* k, int64_t stride, int64_t n, float* out) {
  t == Half::F16 ? dot4Rows<F16>(q, k, stride, n, out) : dot4Rows<BF16>(q, k, stride, n, out);
}
void axpy4(const float* a, const uint16_t* x, Half t, int64_t stride, float* y, int64_t n) {
  t == Half::F16 ? axpy4Rows<F16>(a, x, stride, y, n) : axpy4Rows<BF16>(a, x, stride, y, n);
}

}  // namespace mlx::kernels::avx512
