#include "MLX/BitLinear.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MLX/Autograd.hpp"
#include "MLX/Error.hpp"
#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/kernels/Kernels.hpp"
#include "MLX/kernels/Simd.hpp"

namespace mlx::fast {
namespace avx512 {
// BitLinearAvx512.cpp: the same sums sixteen lanes at a time.
void ternaryDot4(const float* x, const uint8_t* w, int64_t n, float* out);
}  // namespace avx512

namespace {

using kernels::hsum;

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kInvalidArgument, "[bitlinear_matmul] " + text); }

// out[k] = sum_j x[j] * (c_k(w[j]) - 1) for the four 2-bit fields k of n bytes. A byte widened to
// an int32 lane, shifted right by 2k, indexes a table of eight weights {-1, 0, 1, 2} repeated: the
// permute reads the low three bits, so the next field's bit does not need masking.
inline void ternaryDot4(const float* x, const uint8_t* w, int64_t n, float* out) {
  if (kernels::hasAvx512()) return avx512::ternaryDot4(x, w, n, out);
  const __m256 table = _mm256_setr_ps(-1, 0, 1, 2, -1, 0, 1, 2);
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j + 16 <= n; j += 16)
    for (int h = 0; h < 2; ++h) {
      const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + j + 8 * h)));
      const __m256 xv = _mm256_loadu_ps(x + j + 8 * h);
      a[4 * h] = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(table, b), xv, a[4 * h]);
      a[4 * h + 1] = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(table, _mm256_srli_epi32(b, 2)), xv, a[4 * h + 1]);
      a[4 * h + 2] = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(table, _mm256_srli_epi32(b, 4)), xv, a[4 * h + 2]);
      a[4 * h + 3] = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(table, _mm256_srli_epi32(b, 6)), xv, a[4 * h + 3]);
    }
  for (int k = 0; k < 4; ++k) out[k] = hsum(_mm256_add_ps(a[k], a[4 + k]));
  for (; j < n; ++j)
    for (int k = 0; k < 4; ++k) out[k] += x[j] * static_cast<float>(((w[j] >> (2 * k)) & 3) - 1);
}

// A few rows of x: each packed row (in L1 after its first use) against every row of x.
void matvec(const float* x, const uint8_t* w, int64_t M, int64_t F, int64_t Q, float scale, float* out) {
  const int64_t O = 4 * Q;
  parallelFor(Q, std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(F, 1)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t m = 0; m < M; ++m) {
        float s[4];
        ternaryDot4(x + m * F, w + r * F, F, s);
        for (int k = 0; k < 4; ++k) out[m * O + r + k * Q] = s[k] * scale;
      }
  });
}

// Tiles of T packed rows widened to float weights [4T, F] (row k T + t is output row r0 + t + k Q),
// multiplied through SGEMM.
void matmul(const float* x, const uint8_t* w, int64_t M, int64_t F, int64_t Q, float scale, float* out) {
  const int64_t O = 4 * Q;
  const int64_t T = std::clamp<int64_t>((int64_t{1} << 18) / std::max<int64_t>(F, 1), 1, Q);
  std::vector<float> tile(static_cast<size_t>(4 * T * F)), product(static_cast<size_t>(M * 4 * T));
  for (int64_t r0 = 0; r0 < Q; r0 += T) {
    const int64_t rows = std::min(T, Q - r0);
    parallelFor(rows, 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const uint8_t* src = w + (r0 + t) * F;
        for (int k = 0; k < 4; ++k) {
          float* dst = tile.data() + (k * rows + t) * F;
          for (int64_t j = 0; j < F; ++j) dst[j] = static_cast<float>((src[j] >> (2 * k)) & 3) - 1.0f;
        }
      }
    });
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(4 * rows), static_cast<int>(F), scale,
                x, static_cast<int>(F), tile.data(), static_cast<int>(F), 0.0f, product.data(), static_cast<int>(4 * rows));
    for (int64_t m = 0; m < M; ++m)
      for (int k = 0; k < 4; ++k)
        std::copy_n(product.data() + m * 4 * rows + k * rows, rows, out + m * O + r0 + k * Q);
  }
}

}  // namespace

Array bitlinearMatmul(const Array& x, const Array& packed, const Array& weightScale, int64_t O, bool invert) {
  if (x.ndim() < 1) fail("x must have at least one dimension");
  if (packed.ndim() != 2 || packed.dtype() != uint8) fail("packed weights must be a two-dimensional uint8 array");
  const int64_t F = x.shape(-1);
  if (O <= 0 || O % 4 != 0 || F % 4 != 0) fail("in and out features must be positive multiples of 4");
  const int64_t Q = O / 4;
  if (packed.shape(0) != Q || packed.shape(1) != F)
    fail("packed weights " + packed.describe() + " do not fit " + std::to_string(O) + " outputs of " + std::to_string(F) + " inputs");
  if (weightScale.size() < 1) fail("the weight scale is empty");
  float scale = astype(reshape(weightScale, {-1}), float32).toVector<float>()[0];
  if (invert) scale = 1.0f / scale;

  Shape outShape = x.shape();
  outShape.back() = O;
  const int64_t M = x.size() / std::max<int64_t>(F, 1);
  const Array xs = contiguous(astype(reshape(x, {M, F}), float32));
  const Array w = contiguous(packed);
  Array out = Array::empty({M, O}, float32);
  const float* xp = xs.data<float>();
  if (M >= 8) {
    matmul(xp, w.data<uint8_t>(), M, F, Q, scale, out.data<float>());
  } else {
    matvec(xp, w.data<uint8_t>(), M, F, Q, scale, out.data<float>());
  }
  Array result = astype(reshape(out, outShape), weightScale.dtype());
  if (!autograd::isRecording()) return result;
  // To x only (packed weights are never trained): the cotangent times the unpacked matrix, which
  // exists only while the backward pass runs.
  return autograd::record(result, {&x}, [w, F, O, Q, scale, xShape = x.shape(), xType = x.dtype()](const Array& g) {
    std::vector<float> dense(static_cast<size_t>(O * F));
    const uint8_t* pw = w.data<uint8_t>();
    for (int64_t r = 0; r < Q; ++r)
      for (int k = 0; k < 4; ++k)
        for (int64_t j = 0; j < F; ++j)
          dense[static_cast<size_t>((r + k * Q) * F + j)] = static_cast<float>((pw[r * F + j] >> (2 * k)) & 3) - 1.0f;
    const Array gx = mlx::matmul(reshape(astype(g, float32), {-1, O}), Array::fromVector(dense, {O, F}));
    return autograd::Cotangents{astype(reshape(multiply(gx, Array(scale)), xShape), xType)};
  });
}

}  // namespace mlx::fast
