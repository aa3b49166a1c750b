#pragma once
// LFM2 ("lfm2"): a decoder whose layers are either grouped-query attention (per-head RMS norms
// "q_layernorm"/"k_layernorm", output "out_proj") or a gated short convolution ("conv"), each
// followed by a gated SiLU MLP ("w1", "w3", "w2"); norms "operator_norm", "ffn_norm" and the final
// "embedding_norm"; the output head is the embedding. Also the short convolution LFM2MoE shares.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{operator_norm,ffn_norm}",
// "self_attn.{q,k,v,out}_proj", "self_attn.{q,k}_layernorm", "conv.{in_proj,conv,out_proj}",
// "feed_forward.{w1,w2,w3}", "model.embedding_norm.weight". Caches: KVCacheSimple for attention
// layers, MambaCache (slot 0: the last L - 1 gated inputs) for convolution layers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

// The layer plan and rotary base both LFM2 configurations read.
struct LFM2LayerPlan {
  std::optional<std::vector<int64_t>> fullAttnIdxs;
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<RoPEScalingMap> ropeParameters;
  // "full_attn_idxs", else the "full_attention" entries of "layer_types", else `fallback`.
  std::vector<int64_t> attentionLayers(const std::vector<int64_t>& fallback) const;
  // "rope_theta" of "rope_parameters" when it has a float value, else `ropeTheta`.
  float ropeBase(float ropeTheta) const;
};

// B, C, X = in_proj(x) split in thirds; y = causal depthwise conv of B * X over the cache's slot 0
// (masked positions enter as zeros); out_proj(C * y).
class LFM2ShortConv : public TokenMixer {
 public:
  LFM2ShortConv(int64_t hiddenSize, int64_t kernel, bool bias);
  std::string typeName() const override { return "LFM2ShortConv"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;
  std::shared_ptr<mlx::nn::Conv1d> conv;
  std::shared_ptr<mlx::nn::Linear> inProj, outProj;
};

// The recipe both LFM2 models share: names, attention with q/k layer norms, tied head, layer kinds.
DecoderRecipe lfm2Recipe(int64_t vocabularySize, int64_t hiddenSize, int64_t layers, int64_t heads, int64_t kvHeads, float normEps,
                         float ropeBase, const std::vector<int64_t>& attentionLayers);
// Attention layers from the recipe, short convolutions elsewhere; feed-forward blocks from `ffn`.
std::vector<std::shared_ptr<DecoderLayer>> lfm2Layers(const DecoderRecipe& recipe, int64_t convKernel, bool convBias,
                                                      const std::function<std::shared_ptr<FeedForward>(int)>& ffn);

struct LFM2Configuration {
  std::string modelType = "lfm2";
  int64_t vocabularySize = 65536, hiddenSize = 0, hiddenLayers = 0, attentionHeads = 0, kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float normEps = 0;
  bool convBias = false;
  int64_t convLCache = 3;
  std::optional<int64_t> blockDim, blockFFDim;
  int64_t blockMultipleOf = 256;
  float blockFFNDimMultiplier = 1.0f;
  bool blockAutoAdjustFFDim = true;
  LFM2LayerPlan plan;
  float ropeTheta = 1000000.0f;

  static LFM2Configuration decode(const ConfigReader& reader);
  Json encode() const;
  std::vector<int64_t> fullAttnIdxs() const;
  int64_t feedForwardWidth() const;  // F after the adjustment
};

class LFM2Model : public DecoderModel {
 public:
  explicit LFM2Model(const LFM2Configuration& c);
  std::string typeName() const override { return "LFM2Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  LFM2Configuration configuration;
};

}  // namespace parlance
