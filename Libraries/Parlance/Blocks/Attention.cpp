#include "Parlance/Blocks/Attention.hpp"

#include <cmath>

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

Attention::Attention(const AttentionSpec& s) : spec(s) {
  const int64_t qWidth = s.heads * s.headDim * (s.outputGate ? 2 : 1);
  qProj = std::make_shared<Linear>(s.hiddenSize, qWidth, s.qkvBias);
  kProj = std::make_shared<Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.qkvBias);
  vProj = std::make_shared<Linear>(s.hiddenSize, s.kvHeads * s.headDim, s.qkvBias);
  oProj = std::make_shared<Linear>(s.heads * s.headDim, s.hiddenSize, s.outputBias);
  registerModule("q_proj", &qProj);
  registerModule("k_proj", &kProj);
  registerModule("v_proj", &vProj);
  registerModule("o_proj", &oProj);
  if (s.qkNormEps) {
    qNorm = std::make_shared<Norm>(s.headDim, NormSpec{NormKind::rms, *s.qkNormEps});
    kNorm = std::make_shared<Norm>(s.headDim, NormSpec{NormKind::rms, *s.qkNormEps});
    registerModule("q_norm", &qNorm);
    registerModule("k_norm", &kNorm);
  }
  if (s.rope) rope = initializeRope(s.rope->dims, s.rope->base, s.rope->traditional, s.rope->scaling, s.rope->maxPositionEmbeddings);
  scale = s.scale.value_or(1.0f / std::sqrt(static_cast<float>(s.headDim)));
}

Array Attention::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), n = spec.heads, m = spec.kvHeads, d = spec.headDim;
  auto projected = mlx::nn::applyLinears(x, {qProj.get(), kProj.get(), vProj.get()});
  Array queries, gate;
  if (spec.outputGate) {
    auto halves = mlx::split(mlx::reshape(projected[0], {B, L, n, 2 * d}), 2, -1);
    queries = halves[0];
    gate = mlx::reshape(halves[1], {B, L, n * d});
  } else {
    queries = mlx::reshape(projected[0], {B, L, n, d});
  }
  Array keys = mlx::reshape(projected[1], {B, L, m, d});
  Array values = mlx::reshape(projected[2], {B, L, m, d});
  if (qNorm) {
    queries = (*qNorm)(queries);
    keys = (*kNorm)(keys);
  }
  queries = mlx::transpose(queries, {0, 2, 1, 3});
  keys = mlx::transpose(keys, {0, 2, 1, 3});
  values = mlx::transpose(values, {0, 2, 1, 3});
  if (rope) {
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);
  }
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, masks.attention);
  out = mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, n * d});
  if (spec.outputGate) out = mlx::multiply(out, mlx::sigmoid(gate));
  return (*oProj)(out);
}

}  // namespace parlance
