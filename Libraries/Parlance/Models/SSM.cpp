#include "Parlance/Models/SSM.hpp"

#include <limits>

#include "MLX/Ops.hpp"
#include "MLX/SSM.hpp"

namespace parlance {

using mlx::Array;

namespace {
Array f32(const Array& a) { return mlx::astype(a, mlx::float32); }
}  // namespace

Array computeDt(const Array& dt, const Array& dtBias, TimeStepLimit limit) {
  return mlx::clip(mlx::softplus(mlx::add(f32(dt), f32(dtBias))), Array(limit.min), Array(limit.max));
}

std::pair<Array, Array> ssmUpdateKernel(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                        const Array& dt, const Array& dtBias, const Array& state, TimeStepLimit limit) {
  return mlx::fast::ssmStep(x, aLog, B, C, D, computeDt(dt, dtBias, limit), state);
}

Array segsum(const Array& xIn, const std::optional<Array>& mask) {
  const int64_t L = xIn.shape(-1);
  Array x = xIn;
  std::optional<Array> m;
  if (mask) {
    m = mlx::expandDims(mlx::astype(*mask, mlx::bool_), 1);  // [Bt, 1, L]
    x = mlx::multiply(x, mlx::astype(*m, x.dtype()));
  }
  Array rows = mlx::repeat(mlx::expandDims(x, -1), L, -1);  // (i, j) = x[i]
  Array sums = mlx::cumsum(mlx::tril(rows, -1), -2);
  if (!m) return sums;
  Array pairs = mlx::logicalAnd(mlx::expandDims(*m, -1), mlx::expandDims(*m, -2));  // [Bt, 1, L, L]
  return mlx::where(pairs, sums, Array(-std::numeric_limits<float>::infinity()));
}

std::pair<Array, Array> ssmAttn(const Array& xIn, const Array& aLog, const Array& BIn, const Array& CIn, const Array& D,
                                const Array& dtIn, const Array& dtBias, const std::optional<Array>& state, TimeStepLimit limit,
                                const std::optional<Array>& mask) {
  const int64_t Bt = xIn.shape(0), L = xIn.shape(1), H = xIn.shape(2), P = xIn.shape(3);
  const int64_t G = BIn.shape(2), N = BIn.shape(3);
  if (G < 1 || H % G != 0)
    throw mlx::Error(mlx::MlxErrc::kInvalidArgument,
                     "[ssm] the heads (" + std::to_string(H) + ") must be a multiple of the groups (" + std::to_string(G) + ").");
  const int64_t R = H / G;
  if (L == 0) return {mlx::zeros({Bt, 0, H, P}, xIn.dtype()), state ? f32(*state) : mlx::zeros({Bt, H, P, N}, mlx::float32)};
  const Array x = f32(xIn), B = f32(BIn), C = f32(CIn);
  const Array dt = computeDt(dtIn, dtBias, limit);                              // [Bt, L, H]
  const Array A = mlx::negative(mlx::exp(f32(aLog)));
  const Array Bt2 = mlx::transpose(B, {0, 2, 3, 1});                              // [Bt, G, N, L]
  Array CB = mlx::matmul(mlx::swapaxes(C, 1, 2), Bt2);                           // [Bt, G, L, L]
  CB = mlx::repeat(CB, R, 1);                                                     // [Bt, H, L, L]
  const Array dtA = mlx::multiply(dt, mlx::reshape(A, {1, 1, H}));                // [Bt, L, H]
  const Array decay = mlx::exp(segsum(mlx::swapaxes(dtA, 1, 2), mask));          // [Bt, H, L, L]
  const Array M = mlx::tril(mlx::multiply(CB, decay));
  const Array dtx = mlx::multiply(mlx::expandDims(dt, -1), x);                    // [Bt, L, H, P]
  Array y = mlx::swapaxes(mlx::matmul(M, mlx::swapaxes(dtx, 1, 2)), 1, 2);        // [Bt, L, H, P]
  const Array decayLast = mlx::transpose(mlx::slice(decay, 2, L - 1, L), {0, 3, 1, 2});  // [Bt, L, H, 1]
  const Array Bh = mlx::swapaxes(mlx::repeat(Bt2, R, 1), 2, 3);                   // [Bt, H, L, N]
  const Array weighted = mlx::swapaxes(mlx::swapaxes(mlx::multiply(dtx, decayLast), 1, 2), 2, 3);  // [Bt, H, P, L]
  Array next = mlx::matmul(weighted, Bh);                                         // [Bt, H, P, N]
  if (state) {
    const Array s = f32(*state);
    const Array E = mlx::exp(mlx::cumsum(dtA, 1));                                // [Bt, L, H]
    next = mlx::add(next, mlx::multiply(mlx::reshape(mlx::slice(E, 1, L - 1, L), {Bt, H, 1, 1}), s));
    Array prev = mlx::matmul(mlx::reshape(s, {Bt, 1, G, R, P, N}), mlx::reshape(C, {Bt, L, G, 1, N, 1}));
    prev = mlx::reshape(prev, {Bt, L, H, P});
    y = mlx::add(y, mlx::multiply(mlx::expandDims(E, -1), prev));
  }
  y = mlx::add(y, mlx::multiply(x, mlx::reshape(f32(D), {1, 1, H, 1})));
  return {mlx::astype(y, xIn.dtype()), next};
}

std::pair<Array, Array> ssmUpdate(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                  const Array& dt, const Array& dtBias, const std::optional<Array>& state, TimeStepLimit limit,
                                  const std::optional<Array>& mask) {
  if (x.shape(1) == 1 && state) return ssmUpdateKernel(x, aLog, B, C, D, dt, dtBias, *state, limit);
  return ssmAttn(x, aLog, B, C, D, dt, dtBias, state, limit, mask);
}

}  // namespace parlance
