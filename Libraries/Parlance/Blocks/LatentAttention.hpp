#pragma once
// Multi-head latent attention: queries through an optional low-rank bottleneck ("q_a_proj",
// "q_a_layernorm", "q_b_proj"; else one "q_proj"), keys and values rebuilt per head from one
// compressed latent per token ("kv_a_proj_with_mqa" gives the latent and a rotary key part shared
// by all heads; "kv_a_layernorm"; "kv_b_proj" gives each head's non-rotary key and its value).
// Every query and key head is [non-rotary | rotary]; the rotary parts turn with the spec's rope.
// The cache holds the per-head keys [qkNope + qkRope] and values [v], through
// attentionWithCacheUpdate.
//
// The absorbed form attends against the normalised latent itself, one key-value head for all
// query heads: "kv_b_proj" is split (splitLatentProjection) into per-head "embed_q" [H, kvLora,
// qkNope], which maps each query's non-rotary part into the latent space, and "unembed_out" [H, v,
// kvLora], which maps each head's output back to the value width. The same scores and outputs,
// but the cache holds one key [kvLora + qkRope] (latent, rotated shared key) and one value
// [kvLora] per position instead of H of each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "ParlanceCommon/LanguageModel.hpp"

namespace parlance {

struct LatentAttentionSpec {
  int64_t hiddenSize = 0, heads = 0;
  std::optional<int64_t> qLoraRank;  // none: a direct "q_proj"
  int64_t kvLoraRank = 0, qkNopeHeadDim = 0, qkRopeHeadDim = 0, vHeadDim = 0;
  float latentNormEps = 1e-5f;       // of q_a_layernorm and kv_a_layernorm
  bool bias = false;                 // on q_a_proj, kv_a_proj_with_mqa and o_proj
  RopeSpec rope;                     // dims qkRopeHeadDim
  float scale = 0;                   // 0: (qkNope + qkRope)^-0.5
  bool absorbed = false;             // "embed_q" and "unembed_out" instead of "kv_b_proj"
};

// One linear map per head: "weight" [heads, out, in]; x [B, heads, L, in] -> [B, heads, L, out],
// head h through weight[h].
class MultiLinear : public mlx::nn::Module, public mlx::nn::Quantizable {
 public:
  MultiLinear(int64_t inputDims, int64_t outputDims, int64_t heads);
  std::string typeName() const override { return "MultiLinear"; }
  virtual mlx::Array operator()(const mlx::Array& x) const;
  std::shared_ptr<mlx::nn::Module> toQuantized(const mlx::nn::QuantizationSpec& spec) const override;
  mlx::Array weight;

 protected:
  MultiLinear() = default;
};

// The packed form: "weight" [heads, out, in * bits / 32], "scales" and (affine) "biases".
class QuantizedMultiLinear : public MultiLinear {
 public:
  QuantizedMultiLinear(const MultiLinear& layer, const mlx::nn::QuantizationSpec& spec);
  std::string typeName() const override { return "QuantizedMultiLinear"; }
  mlx::Array operator()(const mlx::Array& x) const override;
  std::shared_ptr<mlx::nn::Module> toQuantized(const mlx::nn::QuantizationSpec&) const override { return nullptr; }
  mlx::Array scales;
  std::optional<mlx::Array> biases;
  mlx::nn::QuantizationSpec spec;
};

// Splits "<prefix>.kv_b_proj.weight" [heads * (qkNope + v), kvLora] into the absorbed form's
// "<prefix>.embed_q.weight" [heads, kvLora, qkNope] and "<prefix>.unembed_out.weight" [heads, v,
// kvLora]. A quantized one (with "scales" and "biases") is dequantized with the bits and group size
// its shapes imply, split, and both parts quantized again with them. Nothing happens without a
// "kv_b_proj.weight". Throws LLMError(malformedCheckpoint) for shapes that do not fit.
void splitLatentProjection(WeightMap& weights, const std::string& prefix, int64_t heads, int64_t qkNopeHeadDim, int64_t vHeadDim,
                           int64_t kvLoraRank);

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
  std::shared_ptr<MultiLinear> embedQ, unembedOut;  // the absorbed form
  std::shared_ptr<Norm> qANorm, kvANorm;
  std::shared_ptr<RotaryEmbedding> rope;
  LatentAttentionSpec spec;
  float scale;
};

// The recipe's layers with latent attention `spec` as each layer's "self_attn".
std::vector<std::shared_ptr<DecoderLayer>> latentAttentionLayers(const DecoderRecipe& recipe, const LatentAttentionSpec& spec);

}  // namespace parlance
