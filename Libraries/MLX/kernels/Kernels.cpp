#include "MLX/kernels/Kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "MLX/kernels/Simd.hpp"

namespace mlx::kernels {

namespace {
bool cpuHasAvx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return yes;
}
// MLX_NO_AVX512=1 keeps the AVX2 kernels (for comparing the two builds on one machine).
std::atomic<bool> gAllowAvx512{std::getenv("MLX_NO_AVX512") == nullptr};
}  // namespace

bool hasAvx512() { return gAllowAvx512.load(std::memory_order_relaxed) && cpuHasAvx512(); }
bool allowAvx512(bool allow) { return gAllowAvx512.exchange(allow); }

namespace {
// exp(x) = 2^n * p(r), r = x - n ln2, with a degree-6 polynomial for p on [-ln2/2, ln2/2]:
// returns p(r) and sets n.
inline __m256 expReduced(__m256 x, __m256& n) {
  n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500E-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507E-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073E-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894E-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459E-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201E-1f));
  __m256 r2 = _mm256_mul_ps(r, r);
  return _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
}

inline __m256 exp256(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.3762626647949f), lo = _mm256_set1_ps(-87.3365447504f);
  x = _mm256_max_ps(_mm256_min_ps(x, hi), lo);
  __m256 n;
  const __m256 p = expReduced(x, n);
  __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// exp over the whole float range: overflow gives inf, underflow gives denormals then 0, NaN
// stays NaN. The power of two is applied in two steps so neither factor leaves the normal range.
inline __m256 expFull256(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-104.0f), _mm256_min_ps(_mm256_set1_ps(89.0f), x));
  __m256 n;
  const __m256 p = expReduced(x, n);
  const __m256i ni = _mm256_cvtps_epi32(n);
  const __m256i n1 = _mm256_srai_epi32(ni, 1);
  const __m256i n2 = _mm256_sub_epi32(ni, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
}

}  // namespace

void expInPlace(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, exp256(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) x[i] = std::exp(x[i]);
}

namespace {

// exp(x - m), times inv first when Scaled, into y (unless null) and summed. A running float sum over
// a vocabulary-wide row drifts by 1e-5; blocks of 128 exps are summed in float and the blocks in
// double, which costs two conversions a block.
template <bool Scaled>
double expRow(const float* x, float* y, int64_t n, float m, float inv) {
  const __m256 vm = _mm256_set1_ps(m), vinv = _mm256_set1_ps(inv), floor = _mm256_set1_ps(-87.0f);
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  int64_t i = 0;
  while (i + 8 <= n) {
    __m256 block = _mm256_setzero_ps();
    for (const int64_t end = std::min(n, i + 128); i + 8 <= end; i += 8) {
      __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vm);
      if constexpr (Scaled) d = _mm256_mul_ps(d, vinv);
      // Below e^-87 (masked entries among them) is exactly 0, not the clamp's smallest normal.
      const __m256 e = _mm256_and_ps(exp256(d), _mm256_cmp_ps(d, floor, _CMP_GT_OQ));
      if (y) _mm256_storeu_ps(y + i, e);
      block = _mm256_add_ps(block, e);
    }
    lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(block)));
    hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(block, 1)));
  }
  double lanes[4];
  _mm256_storeu_pd(lanes, _mm256_add_pd(lo, hi));
  double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) {
    const float d = Scaled ? (x[i] - m) * inv : x[i] - m;
    const float e = d > -87.0f ? std::exp(d) : 0.0f;
    if (y) y[i] = e;
    s += e;
  }
  return s;
}

}  // namespace

double expSumRow(const float* x, float* y, int64_t n, float m) { return expRow<false>(x, y, n, m, 1.0f); }

double temperedExpRow(const float* x, float* w, int64_t n, float m, float t) {
  // The quotient is a product with 1 / t (a division costs as much as the exp), unless 1 / t
  // overflows: then every weight is 0 or 1, and a plain loop divides.
  const float inv = 1.0f / t;
  if (std::isfinite(inv)) return expRow<true>(x, w, n, m, inv);
  double s = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float d = (x[i] - m) / t;
    s += w[i] = d > -87.0f ? std::exp(d) : 0.0f;
  }
  return s;
}

int64_t selectAtLeast(const float* w, int64_t n, float keep, uint32_t* ids) {
  const __m256 vkeep = _mm256_set1_ps(keep);
  int64_t i = 0, k = 0;
  for (; i + 8 <= n; i += 8) {
    auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(w + i), vkeep, _CMP_GE_OQ)));
    while (mask) {
      ids[k++] = static_cast<uint32_t>(i + __builtin_ctz(mask));
      mask &= mask - 1;
    }
  }
  for (; i < n; ++i)
    if (w[i] >= keep) ids[k++] = static_cast<uint32_t>(i);
  return k;
}

float maxRow(const float* x, int64_t n) {
  __m256 best = _mm256_set1_ps(-INFINITY), unordered = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    best = _mm256_max_ps(v, best);  // keeps `best` where v is NaN
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, best);
  float m = -INFINITY;
  for (float v : lanes) m = v > m ? v : m;
  bool nan = _mm256_movemask_ps(unordered) != 0;
  for (; i < n; ++i) {
    nan = nan || std::isnan(x[i]);
    m = x[i] > m ? x[i] : m;
  }
  return nan ? NAN : m;
}

void softmaxRow(const float* x, float* y, int64_t n) {
  const float m = maxRow(x, n);
  if (m == -INFINITY || std::isnan(m)) {
    // Every position masked out: a uniform row, as MLX gives; a NaN makes the whole row NaN.
    const float fill = std::isnan(m) ? NAN : 1.0f / static_cast<float>(n);
    for (int64_t i = 0; i < n; ++i) y[i] = fill;
    return;
  }
  const auto inv = static_cast<float>(1.0 / expSumRow(x, y, n, m));
  const __m256 vinv = _mm256_set1_ps(inv);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), vinv));
  for (; i < n; ++i) y[i] *= inv;
}

namespace {
// Element sources of the dot and accumulate kernels: float32 rows, or 16-bit rows widened to
// float32 as they are loaded (float16 by F16C, bfloat16 by moving its bits to the top half of a
// float32). Every source runs the same operations in the same order, so a 16-bit row gives the
// bits its float32 copy would.
struct F32 {
  using T = float;
  static __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
  static float load1(const float* p) { return *p; }
};
struct F16 {
  using T = uint16_t;
  static __m256 load8(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
  static float load1(const uint16_t* p) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(*p))); }
};
struct BF16 {
  using T = uint16_t;
  static __m256 load8(const uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  static float load1(const uint16_t* p) {
    const uint32_t u = static_cast<uint32_t>(*p) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
};

// Tails use explicit fused multiply-adds so that no compiler's contraction choices change them.
template <class S>
float dotRows(const float* a, const typename S::T* b, int64_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), S::load8(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), S::load8(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), S::load8(b + i), acc0);
  float s = hsum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) s = std::fma(a[i], S::load1(b + i), s);
  return s;
}

template <class S>
void axpyRows(float a, const typename S::T* x, float* y, int64_t n) {
  const __m256 va = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, S::load8(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = std::fma(a, S::load1(x + i), y[i]);
}

template <class S>
void axpy4Rows(const float* a, const typename S::T* x, int64_t stride, float* y, int64_t n) {
  const typename S::T* x0 = x;
  const typename S::T* x1 = x + stride;
  const typename S::T* x2 = x + 2 * stride;
  const typename S::T* x3 = x + 3 * stride;
  const __m256 c0 = _mm256_set1_ps(a[0]), c1 = _mm256_set1_ps(a[1]), c2 = _mm256_set1_ps(a[2]),
               c3 = _mm256_set1_ps(a[3]);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 acc = _mm256_loadu_ps(y + i);
    acc = _mm256_fmadd_ps(c0, S::load8(x0 + i), acc);
    acc = _mm256_fmadd_ps(c1, S::load8(x1 + i), acc);
    acc = _mm256_fmadd_ps(c2, S::load8(x2 + i), acc);
    acc = _mm256_fmadd_ps(c3, S::load8(x3 + i), acc);
    _mm256_storeu_ps(y + i, acc);
  }
  for (; i < n; ++i)
    y[i] += std::fma(a[3], S::load1(x3 + i),
                     std::fma(a[2], S::load1(x2 + i), std::fma(a[1], S::load1(x1 + i), a[0] * S::load1(x0 + i))));
}
// The eight sums of a[0..7], in order, as one vector.
inline __m256 hsum8(const __m256* a) {
  const __m256 h0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const __m256 h1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(h0, h1, 0x20), _mm256_permute2f128_ps(h0, h1, 0x31));
}

// R query rows against T keys at once: every load of a key serves R rows and every load of a
// query T keys, with R * T accumulators to hide the latency of the multiply-adds.
template <class S, int R, int T>
void scoreTileFew(const float* q, int64_t qStride, const typename S::T* k, int64_t kStride, int64_t D, float* out,
                  int64_t outStride) {
  __m256 acc[R * T];
  for (int a = 0; a < R * T; ++a) acc[a] = _mm256_setzero_ps();
  int64_t d = 0;
  for (; d + 8 <= D; d += 8) {
    __m256 kv[T];
    for (int t = 0; t < T; ++t) kv[t] = S::load8(k + t * kStride + d);
    for (int i = 0; i < R; ++i) {
      const __m256 qv = _mm256_loadu_ps(q + i * qStride + d);
      for (int t = 0; t < T; ++t) acc[i * T + t] = _mm256_fmadd_ps(qv, kv[t], acc[i * T + t]);
    }
  }
  float sums[R * T];
  if constexpr (R * T == 8) {
    _mm256_storeu_ps(sums, hsum8(acc));
  } else {
    for (int a = 0; a < R * T; ++a) sums[a] = hsum(acc[a]);
  }
  for (; d < D; ++d)
    for (int i = 0; i < R; ++i)
      for (int t = 0; t < T; ++t) sums[i * T + t] = std::fma(q[i * qStride + d], S::load1(k + t * kStride + d), sums[i * T + t]);
  for (int i = 0; i < R; ++i)
    for (int t = 0; t < T; ++t) out[i * outStride + t] = sums[i * T + t];
}

template <class S, int R>
void scoreRowsR(const float* q, int64_t qStride, const typename S::T* k, int64_t kStride, int64_t n, int64_t D, float* out,
                int64_t outStride) {
  constexpr int T = R == 1 ? 8 : R == 2 ? 4 : 2;
  int64_t j = 0;
  for (; j + T <= n; j += T) scoreTileFew<S, R, T>(q, qStride, k + j * kStride, kStride, D, out + j, outStride);
  for (; j < n; ++j) scoreTileFew<S, R, 1>(q, qStride, k + j * kStride, kStride, D, out + j, outStride);
}

// f(R, i) for the rows i .. i + R - 1 of `rows`, R = 4 but for the last group; R is a constant.
template <class F>
void inGroupsOfFour(int rows, F&& f) {
  for (int i = 0; i < rows; i += 4) {
    switch (std::min(4, rows - i)) {
      case 4: f(std::integral_constant<int, 4>{}, i); break;
      case 3: f(std::integral_constant<int, 3>{}, i); break;
      case 2: f(std::integral_constant<int, 2>{}, i); break;
      default: f(std::integral_constant<int, 1>{}, i); break;
    }
  }
}

template <class S>
void scoreRowsAny(const float* q, int64_t qStride, int rows, const typename S::T* k, int64_t kStride, int64_t n, int64_t D,
                  float* out, int64_t outStride) {
  inGroupsOfFour(rows, [&](auto R, int i) { scoreRowsR<S, decltype(R)::value>(q + i * qStride, qStride, k, kStride, n, D, out + i * outStride, outStride); });
}

// R rows of acc += the weighted sum of value rows, four at a time: each value row is loaded once
// for the R rows and read front to back (a cold cache streams it), and each sum takes the keys in
// order, as axpy4 does.
template <class S, int R, int T>
void valueStepFew(const float* p, int64_t pStride, const typename S::T* v, int64_t vStride, int64_t Dv, float* acc,
                  int64_t accStride) {
  __m256 w[R][T];
  for (int i = 0; i < R; ++i)
    for (int t = 0; t < T; ++t) w[i][t] = _mm256_set1_ps(p[i * pStride + t]);
  int64_t c = 0;
  for (; c + 8 <= Dv; c += 8) {
    __m256 x[T];
    for (int t = 0; t < T; ++t) x[t] = S::load8(v + t * vStride + c);
    for (int i = 0; i < R; ++i) {
      __m256 a = _mm256_loadu_ps(acc + i * accStride + c);
      for (int t = 0; t < T; ++t) a = _mm256_fmadd_ps(w[i][t], x[t], a);
      _mm256_storeu_ps(acc + i * accStride + c, a);
    }
  }
  for (; c < Dv; ++c)
    for (int i = 0; i < R; ++i) {
      float y = acc[i * accStride + c];
      for (int t = 0; t < T; ++t) y = std::fma(p[i * pStride + t], S::load1(v + t * vStride + c), y);
      acc[i * accStride + c] = y;
    }
}

template <class S, int R>
void valueRowsR(const float* p, int64_t pStride, const typename S::T* v, int64_t vStride, int64_t n, int64_t Dv, float* acc,
                int64_t accStride) {
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) valueStepFew<S, R, 4>(p + j, pStride, v + j * vStride, vStride, Dv, acc, accStride);
  for (; j < n; ++j) valueStepFew<S, R, 1>(p + j, pStride, v + j * vStride, vStride, Dv, acc, accStride);
}

template <class S>
void valueRowsAny(const float* p, int64_t pStride, int rows, const typename S::T* v, int64_t vStride, int64_t n, int64_t Dv,
                  float* acc, int64_t accStride) {
  inGroupsOfFour(rows, [&](auto R, int i) { valueRowsR<S, decltype(R)::value>(p + i * pStride, pStride, v, vStride, n, Dv, acc + i * accStride, accStride); });
}
}  // namespace

namespace {
// Two passes over a row that is in the cache by now: the extreme of its ordered entries (max_ps
// and min_ps return their second operand where the first is NaN), then where it first occurs.
template <class S, bool Largest>
int64_t extremeIndexRows(const typename S::T* x, int64_t n) {
  const float first = S::load1(x);
  if (std::isnan(first)) return 0;
  __m256 b0 = _mm256_set1_ps(first), b1 = b0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    b0 = Largest ? _mm256_max_ps(S::load8(x + i), b0) : _mm256_min_ps(S::load8(x + i), b0);
    b1 = Largest ? _mm256_max_ps(S::load8(x + i + 8), b1) : _mm256_min_ps(S::load8(x + i + 8), b1);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, Largest ? _mm256_max_ps(b0, b1) : _mm256_min_ps(b0, b1));
  float best = first;
  for (float v : lanes) best = (Largest ? v > best : v < best) ? v : best;
  for (; i < n; ++i) {
    const float v = S::load1(x + i);
    best = (Largest ? v > best : v < best) ? v : best;
  }
  const __m256 target = _mm256_set1_ps(best);
  for (i = 0; i + 8 <= n; i += 8)
    if (const int hit = _mm256_movemask_ps(_mm256_cmp_ps(S::load8(x + i), target, _CMP_EQ_OQ)))
      return i + __builtin_ctz(static_cast<unsigned>(hit));
  for (; i < n; ++i)
    if (S::load1(x + i) == best) return i;
  return 0;  // not reached: best is one of the entries
}
}  // namespace

int64_t extremeIndex(const float* x, int64_t n, bool largest) {
  return largest ? extremeIndexRows<F32, true>(x, n) : extremeIndexRows<F32, false>(x, n);
}
int64_t extremeIndex(const uint16_t* x, Half t, int64_t n, bool largest) {
  if (t == Half::F16) return largest ? extremeIndexRows<F16, true>(x, n) : extremeIndexRows<F16, false>(x, n);
  return largest ? extremeIndexRows<BF16, true>(x, n) : extremeIndexRows<BF16, false>(x, n);
}

float dot(const float* a, const float* b, int64_t n) {
  return hasAvx512() ? avx512::dot(a, b, n) : dotRows<F32>(a, b, n);
}
void axpy(float a, const float* x, float* y, int64_t n) {
  hasAvx512() ? avx512::axpy(a, x, y, n) : axpyRows<F32>(a, x, y, n);
}
void axpy4(const float* a, const float* x, int64_t stride, float* y, int64_t n) {
  hasAvx512() ? avx512::axpy4(a, x, stride, y, n) : axpy4Rows<F32>(a, x, stride, y, n);
}

float dot(const float* a, const uint16_t* b, Half t, int64_t n) {
  if (hasAvx512()) return avx512::dot(a, b, t, n);
  return t == Half::F16 ? dotRows<F16>(a, b, n) : dotRows<BF16>(a, b, n);
}
void axpy(float a, const uint16_t* x, Half t, float* y, int64_t n) {
  if (hasAvx512()) return avx512::axpy(a, x, t, y, n);
  t == Half::F16 ? axpyRows<F16>(a, x, y, n) : axpyRows<BF16>(a, x, y, n);
}
void axpy4(const float* a, const uint16_t* x, Half t, int64_t stride, float* y, int64_t n) {
  if (hasAvx512()) return avx512::axpy4(a, x, t, stride, y, n);
  t == Half::F16 ? axpy4Rows<F16>(a, x, stride, y, n) : axpy4Rows<BF16>(a, x, stride, y, n);
}
void scoreRows(const float* q, int64_t qStride, int rows, const float* k, int64_t kStride, int64_t n, int64_t D, float* out,
               int64_t outStride) {
  scoreRowsAny<F32>(q, qStride, rows, k, kStride, n, D, out, outStride);
}
void scoreRows(const float* q, int64_t qStride, int rows, const uint16_t* k, Half t, int64_t kStride, int64_t n, int64_t D,
               float* out, int64_t outStride) {
  t == Half::F16 ? scoreRowsAny<F16>(q, qStride, rows, k, kStride, n, D, out, outStride)
                 : scoreRowsAny<BF16>(q, qStride, rows, k, kStride, n, D, out, outStride);
}
void addValueRows(const float* p, int64_t pStride, int rows, const float* v, int64_t vStride, int64_t n, int64_t Dv, float* acc,
                  int64_t accStride) {
  valueRowsAny<F32>(p, pStride, rows, v, vStride, n, Dv, acc, accStride);
}
void addValueRows(const float* p, int64_t pStride, int rows, const uint16_t* v, Half t, int64_t vStride, int64_t n, int64_t Dv,
                  float* acc, int64_t accStride) {
  t == Half::F16 ? valueRowsAny<F16>(p, pStride, rows, v, vStride, n, Dv, acc, accStride)
                 : valueRowsAny<BF16>(p, pStride, rows, v, vStride, n, Dv, acc, accStride);
}

void sigmoid(const float* x, float* y, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = expFull256(_mm256_sub_ps(zero, _mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(y + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void silu(const float* x, float* y, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 e = expFull256(_mm256_sub_ps(zero, v));
    _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void exp(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, expFull256(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = std::exp(x[i]);
}

}  // namespace mlx::kernels
