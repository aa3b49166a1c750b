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
void axpy4(const float* a, const float* x, int64_t stride, float* y, int64_t n) { axpy4Rows<F32>(a, x, stride, y, n); }

float dot(const float* a, const uint16_t* b, Half t, int64_t n) {
  return t == Half::F16 ? dotRows<F16>(a, b, n) : dotRows<BF16>(a, b, n);
}
void axpy(float a, const uint16_t* x, Half t, float* y, int64_t n) {
  t == Half::F16 ? axpyRows<F16>(a, x, y, n) : axpyRows<BF16>(a, x, y, n);
}
void axpy4(const float* a, const uint16_t* x, Half t, int64_t stride, float* y, int64_t n) {
  t == Half::F16 ? axpy4Rows<F16>(a, x, stride, y, n) : axpy4Rows<BF16>(a, x, stride, y, n);
}

}  // namespace mlx::kernels::avx512
