#include "Parlance/Blocks/LatentAttention.hpp"

#include <cmath>

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

float latentAttentionScale(int64_t qHeadDim, const std::optional<RoPEScaling>& scaling) {
  float scale = 1.0f / std::sqrt(static_cast<float>(qHeadDim));
  if (!scaling || scaling->empty()) return scale;
  auto number = [&](const char* key) -> std::optional<float> {
    auto it = scaling->find(key);
    return it == scaling->end() ? std::nullopt : it->second.asFloat();
  };
  const auto all = number("mscale_all_dim"), factor = number("factor");
  if (all && *all != 0.0f && factor && *factor > 1.0f) {
    const float m = 0.1f * *all * std::log(*factor) + 1.0f;
    scale *= m * m;
  }
  return scale;
}

LatentAttention::LatentAttention(const LatentAttentionSpec& s) : spec(s) {
  const int64_t qHeadDim = s.qkNopeHeadDim + s.qkRopeHeadDim, H = s.heads;
  const NormSpec latentNorm{NormKind::rms, s.latentNormEps};
  if (s.qLoraRank) {
    qAProj = std::make_shared<Linear>(s.hiddenSize, *s.qLoraRank, s.bias);
    qANorm = std::make_shared<Norm>(*s.qLoraRank, latentNorm);
    qBProj = std::make_shared<Linear>(*s.qLoraRank, H * qHeadDim, false);
    registerModule("q_a_proj", &qAProj);
    registerModule("q_a_layernorm", &qANorm);
    registerModule("q_b_proj", &qBProj);
  } else {
    qProj = std::make_shared<Linear>(s.hiddenSize, H * qHeadDim, false);
    registerModule("q_proj", &qProj);
  }
  kvAProj = std::make_shared<Linear>(s.hiddenSize, s.kvLoraRank + s.qkRopeHeadDim, s.bias);
  kvANorm = std::make_shared<Norm>(s.kvLoraRank, latentNorm);
  kvBProj = std::make_shared<Linear>(s.kvLoraRank, H * (s.qkNopeHeadDim + s.vHeadDim), false);
  oProj = std::make_shared<Linear>(H * s.vHeadDim, s.hiddenSize, s.bias);
  registerModule("kv_a_proj_with_mqa", &kvAProj);
  registerModule("kv_a_layernorm", &kvANorm);
  registerModule("kv_b_proj", &kvBProj);
  registerModule("o_proj", &oProj);
  rope = initializeRope(s.rope.dims, s.rope.base, s.rope.traditional, s.rope.scaling, s.rope.maxPositionEmbeddings);
  scale = s.scale > 0 ? s.scale : 1.0f / std::sqrt(static_cast<float>(qHeadDim));
}

Array LatentAttention::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), H = spec.heads, nope = spec.qkNopeHeadDim, r = spec.qkRopeHeadDim;
  Array q = qProj ? (*qProj)(x) : (*qBProj)((*qANorm)((*qAProj)(x)));
  q = mlx::transpose(mlx::reshape(q, {B, L, H, nope + r}), {0, 2, 1, 3});
  auto qParts = mlx::split(q, std::vector<int64_t>{nope}, -1);

  auto latentParts = mlx::split((*kvAProj)(x), std::vector<int64_t>{spec.kvLoraRank}, -1);
  Array kPe = mlx::transpose(mlx::reshape(latentParts[1], {B, L, 1, r}), {0, 2, 1, 3});
  Array kv = mlx::transpose(mlx::reshape((*kvBProj)((*kvANorm)(latentParts[0])), {B, L, H, -1}), {0, 2, 1, 3});
  auto kvParts = mlx::split(kv, std::vector<int64_t>{nope}, -1);

  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  Array qPe = (*rope)(qParts[1], offset);
  kPe = mlx::broadcastTo((*rope)(kPe, offset), {B, H, L, r});
  Array keys = mlx::concatenate({kvParts[0], kPe}, -1);
  Array queries = mlx::concatenate({qParts[0], qPe}, -1);
  Array out = attentionWithCacheUpdate(queries, keys, kvParts[1], cache, scale, masks.attention);
  return (*oProj)(mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, H * spec.vHeadDim}));
}

}  // namespace parlance
