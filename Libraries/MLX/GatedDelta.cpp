#include "MLX/GatedDelta.hpp"

#include <immintrin.h>

#include <algorithm>
#include <string>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/Simd.hpp"

namespace mlx::fast {
namespace {

using kernels::hsum;

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, "[gated_delta] " + text); }

// One token for R consecutive state rows s (row stride dk): decay, delta-rule correction, readout.
// v and y point at the rows' value components.
template <int R>
inline void tokenRows(float* s, int64_t dk, const float* k, const float* q, const float* v, float* y, float g, float beta) {
  const __m256 gv = _mm256_set1_ps(g);
  __m256 acc[R];
  for (int i = 0; i < R; ++i) acc[i] = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j + 8 <= dk; j += 8) {
    const __m256 kv = _mm256_loadu_ps(k + j);
    for (int i = 0; i < R; ++i) {
      const __m256 si = _mm256_mul_ps(_mm256_loadu_ps(s + i * dk + j), gv);
      _mm256_storeu_ps(s + i * dk + j, si);
      acc[i] = _mm256_fmadd_ps(si, kv, acc[i]);
    }
  }
  float kvDot[R];
  for (int i = 0; i < R; ++i) kvDot[i] = hsum(acc[i]);
  for (int64_t jt = j; jt < dk; ++jt)
    for (int i = 0; i < R; ++i) {
      s[i * dk + jt] *= g;
      kvDot[i] += s[i * dk + jt] * k[jt];
    }
  __m256 delta[R];
  float deltaScalar[R];
  for (int i = 0; i < R; ++i) {
    deltaScalar[i] = (v[i] - kvDot[i]) * beta;
    delta[i] = _mm256_set1_ps(deltaScalar[i]);
    acc[i] = _mm256_setzero_ps();
  }
  for (j = 0; j + 8 <= dk; j += 8) {
    const __m256 kv = _mm256_loadu_ps(k + j);
    const __m256 qv = _mm256_loadu_ps(q + j);
    for (int i = 0; i < R; ++i) {
      const __m256 si = _mm256_fmadd_ps(delta[i], kv, _mm256_loadu_ps(s + i * dk + j));
      _mm256_storeu_ps(s + i * dk + j, si);
      acc[i] = _mm256_fmadd_ps(si, qv, acc[i]);
    }
  }
  float out[R];
  for (int i = 0; i < R; ++i) out[i] = hsum(acc[i]);
  for (int64_t jt = j; jt < dk; ++jt)
    for (int i = 0; i < R; ++i) {
      s[i * dk + jt] += deltaScalar[i] * k[jt];
      out[i] += s[i * dk + jt] * q[jt];
    }
  for (int i = 0; i < R; ++i) y[i] = out[i];
}

// The pointers of one job: `rows` state rows of one head of one sequence, over all T tokens.
struct Job {
  float* state;                  // first row, row stride dk
  int64_t rows, dk, T;
  const float *q, *k;            // token 0 of the head's query and key, token stride qkStride
  int64_t qkStride;
  const float* v;                // token 0, first row's component, token stride vyStride
  float* y;
  int64_t vyStride;
  const float *g, *beta;         // token 0 of the head, token stride gStride
  int64_t gStride;
  const bool* mask;              // token 0 of the sequence, or null
};

void run(const Job& j) {
  for (int64_t t = 0; t < j.T; ++t) {
    float* y = j.y + t * j.vyStride;
    if (j.mask && !j.mask[t]) {
      std::fill(y, y + j.rows, 0.0f);
      continue;
    }
    const float* k = j.k + t * j.qkStride;
    const float* q = j.q + t * j.qkStride;
    const float* v = j.v + t * j.vyStride;
    const float g = j.g[t * j.gStride], beta = j.beta[t * j.gStride];
    int64_t r = 0;
    for (; r + 4 <= j.rows; r += 4) tokenRows<4>(j.state + r * j.dk, j.dk, k, q, v + r, y + r, g, beta);
    for (; r < j.rows; ++r) tokenRows<1>(j.state + r * j.dk, j.dk, k, q, v + r, y + r, g, beta);
  }
}

Array f32(const Array& a) { return contiguous(astype(a, float32)); }

}  // namespace

std::pair<Array, Array> gatedDelta(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                   const Array& state, const std::optional<Array>& mask) {
  autograd::refuseGradient("gated_delta", {&q, &k, &v, &g, &beta, &state});
  if (q.ndim() != 4 || k.shape() != q.shape()) fail("q and k must both be [B, T, Hk, Dk], got " + toString(q.shape()) + " and " + toString(k.shape()) + ".");
  const int64_t B = q.shape(0), T = q.shape(1), Hk = q.shape(2), Dk = q.shape(3);
  if (v.ndim() != 4 || v.shape(0) != B || v.shape(1) != T) fail("v must be [B, T, Hv, Dv], got " + toString(v.shape()) + ".");
  const int64_t Hv = v.shape(2), Dv = v.shape(3);
  if (Hk < 1 || Hv % Hk != 0) fail("the value heads (" + std::to_string(Hv) + ") must be a multiple of the key heads (" + std::to_string(Hk) + ").");
  if (g.shape() != Shape{B, T, Hv} || beta.shape() != Shape{B, T, Hv})
    fail("g and beta must be [B, T, Hv] = " + toString(Shape{B, T, Hv}) + ", got " + toString(g.shape()) + " and " + toString(beta.shape()) + ".");
  if (state.shape() != Shape{B, Hv, Dv, Dk}) fail("state must be " + toString(Shape{B, Hv, Dv, Dk}) + ", got " + toString(state.shape()) + ".");
  if (mask && mask->shape() != Shape{B, T}) fail("mask must be " + toString(Shape{B, T}) + ", got " + toString(mask->shape()) + ".");

  const Array qf = f32(q), kf = f32(k), vf = f32(v), gf = f32(g), bf = f32(beta);
  // The caller's state is never written: each job copies its rows into the new state as it
  // starts, so they are in L1 for the whole sequence and the state is read once.
  const Array stateIn = f32(state);
  Array S = Array::empty({B, Hv, Dv, Dk}, float32);
  Array y = Array::empty({B, T, Hv, Dv}, float32);
  Array m;
  if (mask) m = contiguous(astype(*mask, bool_));
  if (B * T * Hv * Dv == 0 || Dk == 0) {
    if (y.size()) std::fill(y.data<float>(), y.data<float>() + y.size(), 0.0f);
    return {astype(y, q.dtype()), copy(stateIn)};
  }

  // Blocks of 16 rows keep a block's state (16 x Dk floats) in L1 for the whole sequence.
  const int64_t rowBlock = std::min<int64_t>(Dv, 16);
  const int64_t blocks = (Dv + rowBlock - 1) / rowBlock;
  const int64_t jobs = B * Hv * blocks;
  const int64_t groups = Hv / Hk;
  const int64_t perJob = std::max<int64_t>(1, T * rowBlock * Dk);
  const float* pin = stateIn.data<float>();
  float* ps = S.data<float>();
  float* py = y.data<float>();
  const float *pq = qf.data<float>(), *pk = kf.data<float>(), *pv = vf.data<float>();
  const float *pg = gf.data<float>(), *pb = bf.data<float>();
  const bool* pm = mask ? m.data<bool>() : nullptr;
  parallelFor(jobs, std::max<int64_t>(1, (int64_t{1} << 15) / perJob), [&](int64_t first, int64_t last) {
    for (int64_t job = first; job < last; ++job) {
      const int64_t block = job % blocks, head = job / blocks;
      const int64_t b = head / Hv, hv = head % Hv, hk = hv / groups;
      const int64_t r0 = block * rowBlock;
      Job j;
      j.state = ps + (head * Dv + r0) * Dk;
      j.rows = std::min(rowBlock, Dv - r0);
      std::copy(pin + (head * Dv + r0) * Dk, pin + (head * Dv + r0 + j.rows) * Dk, j.state);
      j.dk = Dk;
      j.T = T;
      j.q = pq + (b * T * Hk + hk) * Dk;
      j.k = pk + (b * T * Hk + hk) * Dk;
      j.qkStride = Hk * Dk;
      j.v = pv + (b * T * Hv + hv) * Dv + r0;
      j.y = py + (b * T * Hv + hv) * Dv + r0;
      j.vyStride = Hv * Dv;
      j.g = pg + b * T * Hv + hv;
      j.beta = pb + b * T * Hv + hv;
      j.gStride = Hv;
      j.mask = pm ? pm + b * T : nullptr;
      run(j);
    }
  });
  return {astype(y, q.dtype()), S};
}

}  // namespace mlx::fast
