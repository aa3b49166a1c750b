#pragma once
// Multi-head latent attention: queries through an optional low-rank bottleneck ("q_a_proj",
// "q_a_layernorm", "q_b_proj"; else one "q_proj"), keys and values rebuilt per head from one
// compressed latent per token ("kv_a_proj_with_mqa" gives the latent and a rotary key part shared
// by all heads; "kv_a_layernorm"; "kv_b_proj" gives each head's non-rotary key and its value).
// Every query and key head is [non-rotary | rotary]; the rotary parts turn with the spec's rope.
// The cache holds the per-head keys [qkNope + qkRope] and values [v], through
// attentionWithCacheUpdate.

#include <cstdint>
#include <memory>
#include <optional>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"

namespace parlance {

struct LatentAttentionSpec {
  int64_t hiddenSize = 0, heads = 0;
  std::optional<int64_t> qLoraRank;  // none: a direct "q_proj"
  int64_t kvLoraRank = 0, qkNopeHeadDim = 0, qkRopeHeadDim = 0, vHeadDim = 0;
  float latentNormEps = 1e-5f;       // of q_a_layernorm and kv_a_layernorm
  bool bias = false;                 // on q_a_proj, kv_a_proj_with_mqa and o_proj
  RopeSpec rope;                     // dims qkRopeHeadDim
  float scale = 0;                   // 0: (qkNope + qkRope)^-0.5
};

// The attention scale of the family: (qkNope + qkRope)^-0.5, times mscale^2 with
// mscale = 0.1 * mscale_all_dim * ln(factor) + 1 when "rope_scaling" has a non-zero
// "mscale_all_dim" and a "factor" above 1.
float latentAttentionScale(int64_t qHeadDim, const std::optional<RoPEScaling>& scaling);

class LatentAttention : public TokenMixer {
 public:
  // Throws RoPEError for a rotary type initializeRope does not support.
  explicit LatentAttention(const LatentAttentionSpec& spec);
  std::string typeName() const override { return "LatentAttention"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;

  std::shared_ptr<mlx::nn::Linear> qProj, qAProj, qBProj, kvAProj, kvBProj, oProj;
  std::shared_ptr<Norm> qANorm, kvANorm;
  std::shared_ptr<RotaryEmbedding> rope;
  LatentAttentionSpec spec;
  float scale;
};

}  // namespace parlance
