#include "MLX/SSM.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/Simd.hpp"

namespace mlx::fast {
namespace {

using kernels::hsum;

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, "[ssm_step] " + text); }

// R consecutive state rows (stride n) of one head: decay, input, readout against C.
template <int R>
inline void stepRows(const float* in, float* out, int64_t n, const float* b, const float* c, const float* xdt, float dA,
                     float* dot) {
  const __m256 decay = _mm256_set1_ps(dA);
  __m256 u[R], acc[R];
  for (int i = 0; i < R; ++i) {
    u[i] = _mm256_set1_ps(xdt[i]);
    acc[i] = _mm256_setzero_ps();
  }
  int64_t s = 0;
  for (; s + 8 <= n; s += 8) {
    const __m256 bv = _mm256_loadu_ps(b + s), cv = _mm256_loadu_ps(c + s);
    for (int i = 0; i < R; ++i) {
      const __m256 v = _mm256_fmadd_ps(u[i], bv, _mm256_mul_ps(decay, _mm256_loadu_ps(in + i * n + s)));
      _mm256_storeu_ps(out + i * n + s, v);
      acc[i] = _mm256_fmadd_ps(v, cv, acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) dot[i] = hsum(acc[i]);
  for (; s < n; ++s)
    for (int i = 0; i < R; ++i) {
      const float v = dA * in[i * n + s] + xdt[i] * b[s];
      out[i * n + s] = v;
      dot[i] += v * c[s];
    }
}

Array f32(const Array& a) { return contiguous(astype(a, float32)); }

}  // namespace

std::pair<Array, Array> ssmStep(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                const Array& dt, const Array& state) {
  autograd::refuseGradient("ssm_step", {&x, &B, &C, &dt, &state});
  if (x.ndim() != 4 || x.shape(1) != 1) fail("x must be [Bt, 1, H, P], got " + toString(x.shape()) + ".");
  const int64_t Bt = x.shape(0), H = x.shape(2), P = x.shape(3);
  if (B.ndim() != 4 || B.shape() != C.shape() || B.shape(0) != Bt || B.shape(1) != 1)
    fail("B and C must both be [Bt, 1, G, N], got " + toString(B.shape()) + " and " + toString(C.shape()) + ".");
  const int64_t G = B.shape(2), N = B.shape(3);
  if (G < 1 || H % G != 0) fail("the heads (" + std::to_string(H) + ") must be a multiple of the groups (" + std::to_string(G) + ").");
  if (aLog.shape() != Shape{H} || D.shape() != Shape{H})
    fail("A_log and D must be [" + std::to_string(H) + "], got " + toString(aLog.shape()) + " and " + toString(D.shape()) + ".");
  if (dt.shape() != Shape{Bt, 1, H}) fail("dt must be " + toString(Shape{Bt, 1, H}) + ", got " + toString(dt.shape()) + ".");
  if (state.shape() != Shape{Bt, H, P, N}) fail("state must be " + toString(Shape{Bt, H, P, N}) + ", got " + toString(state.shape()) + ".");

  const Array xf = f32(x), af = f32(aLog), bf = f32(B), cf = f32(C), df = f32(D), dtf = f32(dt), sin = f32(state);
  Array S = Array::empty({Bt, H, P, N}, float32);
  Array y = Array::empty({Bt, 1, H, P}, float32);
  if (Bt * H * P == 0) return {astype(y, x.dtype()), S};

  const int64_t perGroup = H / G;
  const int64_t rowBlock = std::min<int64_t>(P, 16);
  const int64_t blocks = (P + rowBlock - 1) / rowBlock;
  const int64_t perJob = std::max<int64_t>(1, rowBlock * N);
  const float *px = xf.data<float>(), *pa = af.data<float>(), *pb = bf.data<float>(), *pc = cf.data<float>();
  const float *pd = df.data<float>(), *pdt = dtf.data<float>(), *pin = sin.data<float>();
  float* ps = S.data<float>();
  float* py = y.data<float>();
  parallelFor(Bt * H * blocks, std::max<int64_t>(1, (int64_t{1} << 14) / perJob), [&](int64_t first, int64_t last) {
    for (int64_t job = first; job < last; ++job) {
      const int64_t head = job / blocks, r0 = (job % blocks) * rowBlock;
      const int64_t b = head / H, h = head % H, g = h / perGroup;
      const int64_t rows = std::min(rowBlock, P - r0);
      const float step = pdt[head];
      const float dA = std::exp(-std::exp(pa[h]) * step);
      const float* bRow = pb + (b * G + g) * N;
      const float* cRow = pc + (b * G + g) * N;
      const float* xs = px + head * P + r0;
      float* ys = py + head * P + r0;
      const float* in = pin + (head * P + r0) * N;
      float* out = ps + (head * P + r0) * N;
      float xdt[4], dot[4];
      int64_t r = 0;
      for (; r + 4 <= rows; r += 4) {
        for (int i = 0; i < 4; ++i) xdt[i] = xs[r + i] * step;
        stepRows<4>(in + r * N, out + r * N, N, bRow, cRow, xdt, dA, dot);
        for (int i = 0; i < 4; ++i) ys[r + i] = dot[i] + pd[h] * xs[r + i];
      }
      for (; r < rows; ++r) {
        xdt[0] = xs[r] * step;
        stepRows<1>(in + r * N, out + r * N, N, bRow, cRow, xdt, dA, dot);
        ys[r] = dot[0] + pd[h] * xs[r];
      }
    }
  });
  return {astype(y, x.dtype()), S};
}

}  // namespace mlx::fast
