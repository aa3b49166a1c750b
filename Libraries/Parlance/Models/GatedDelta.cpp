#include "Parlance/Models/GatedDelta.hpp"

#include "MLX/GatedDelta.hpp"
#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

using mlx::Array;

Array computeGatedDeltaG(const Array& aLog, const Array& a, const Array& dtBias) {
  Array decay = mlx::multiply(mlx::negative(mlx::exp(mlx::astype(aLog, mlx::float32))), mlx::softplus(mlx::add(a, dtBias)));
  return mlx::astype(mlx::exp(decay), a.dtype());
}

std::pair<Array, Array> gatedDeltaKernel(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                         const Array& state, const std::optional<Array>& mask) {
  return mlx::fast::gatedDelta(q, k, v, g, beta, state, mask);
}

std::pair<Array, Array> gatedDeltaStepOps(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                          const Array& state, const std::optional<Array>& mask) {
  Array decay;
  if (g.ndim() == 2) decay = mlx::expandDims(g, {2, 3});
  else if (g.ndim() == 3) decay = mlx::expandDims(g, 2);
  else throw LLMError(LLMErrc::unsupportedGatingShape, mlx::toString(g.shape()));
  Array decayed = mlx::multiply(state, decay);
  Array kv = mlx::sum(mlx::multiply(decayed, mlx::expandDims(k, 2)), -1);
  Array delta = mlx::multiply(mlx::subtract(v, kv), mlx::expandDims(beta, -1));
  Array updated = mlx::add(decayed, mlx::multiply(mlx::expandDims(delta, -1), mlx::expandDims(k, 2)));
  Array y = mlx::sum(mlx::multiply(updated, mlx::expandDims(q, 2)), -1);
  if (!mask) return {y, updated};
  Array m;
  switch (mask->ndim()) {
    case 1: m = mlx::expandDims(*mask, {1, 2, 3}); break;
    case 2: m = mlx::expandDims(*mask, {2, 3}); break;
    case 3: m = mlx::expandDims(*mask, 3); break;
    default: throw LLMError(LLMErrc::unsupportedMaskShape, mlx::toString(mask->shape()));
  }
  return {y, mlx::where(mlx::astype(m, mlx::bool_), updated, state)};
}

std::pair<Array, Array> gatedDeltaOps(const Array& qIn, const Array& kIn, const Array& v, const Array& g, const Array& beta,
                                      const std::optional<Array>& stateIn, const std::optional<Array>& mask) {
  const int64_t B = qIn.shape(0), T = qIn.shape(1), Hk = qIn.shape(2), Dk = qIn.shape(3);
  const int64_t Hv = v.shape(2), Dv = v.shape(3);
  Array q = qIn, k = kIn;
  if (const int64_t r = Hv / Hk; r >= 2) {
    q = mlx::repeat(q, r, 2);
    k = mlx::repeat(k, r, 2);
  }
  Array state = stateIn ? *stateIn : mlx::zeros({B, Hv, Dv, Dk}, qIn.dtype());
  std::vector<Array> ys;
  for (int64_t t = 0; t < T; ++t) {
    auto at = [t](const Array& a) { return mlx::squeeze(mlx::slice(a, 1, t, t + 1), 1); };
    std::optional<Array> m;
    if (mask) m = at(*mask);
    auto [y, next] = gatedDeltaStepOps(at(q), at(k), at(v), at(g), at(beta), state, m);
    ys.push_back(y);
    state = next;
  }
  if (ys.empty()) return {mlx::zeros({B, 0, Hv, Dv}, qIn.dtype()), state};
  return {mlx::stack(ys, 1), state};
}

std::pair<Array, Array> gatedDeltaUpdate(const Array& q, const Array& k, const Array& v, const Array& a, const Array& b,
                                         const Array& aLog, const Array& dtBias, const std::optional<Array>& state,
                                         const std::optional<Array>& mask) {
  Array beta = mlx::sigmoid(b);
  Array g = computeGatedDeltaG(aLog, a, dtBias);
  Array s = state ? *state : mlx::zeros({q.shape(0), v.shape(2), v.shape(3), q.shape(3)}, mlx::float32);
  // While a gradient is taken the recurrence runs as array operations, which carry it.
  if (mlx::autograd::isRecording()) return gatedDeltaOps(q, k, v, g, beta, s, mask);
  return gatedDeltaKernel(q, k, v, g, beta, s, mask);
}

}  // namespace parlance
