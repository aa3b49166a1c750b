#pragma once
// Qwen3Next ("qwen3_next"): a hybrid decoder whose layers alternate between gated-delta linear
// attention and full attention (every full_attention_interval-th layer), with a dense gated MLP
// or routed experts plus a sigmoid-gated shared expert. Also the layers its family shares with
// Qwen35: the gated RMS norm, the gated SiLU MLP and the gated-delta mixer core.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,post_attention_layernorm}",
// full attention "self_attn.{q,k,v,o}_proj" (q twice as wide: query and output gate per head),
// "self_attn.{q,k}_norm"; gated delta "linear_attn.{conv1d [convDim, K, 1], in_proj_qkvz, in_proj_ba,
// dt_bias, A_log, norm, out_proj}"; "mlp.{gate,up,down}_proj" or "mlp.{gate, switch_mlp.*,
// shared_expert.*, shared_expert_gate}"; "model.norm.weight"; "lm_head.weight" unless tied.
// Caches: MambaCache (convolution state, recurrent state) for gated-delta layers, KVCacheSimple
// for full attention; generation parameters are ignored.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

using Qwen3NextRMSNormGated = GatedRMSNorm;

class Qwen3NextMLP : public MLP {
 public:
  Qwen3NextMLP(int64_t dimensions, int64_t hiddenDimensions) : MLP(mlpSpec(dimensions, hiddenDimensions)) {}
};

// ---- the gated-delta mixer shared by the family

struct GatedDeltaSpec {
  int64_t hiddenSize = 0;
  int64_t numKHeads = 0, numVHeads = 0, headKDim = 0, headVDim = 0;
  int64_t convKernelSize = 4;
  float normEps = 1e-6f;
  int64_t keyDim() const { return numKHeads * headKDim; }
  int64_t valueDim() const { return numVHeads * headVDim; }
  int64_t convDim() const { return 2 * keyDim() + valueDim(); }
};

// "conv1d", "dt_bias", "A_log", "norm", "out_proj"; the projections belong to the subclasses.
// Its cache is a MambaCache: slot 0 the last K - 1 convolution inputs, slot 1 the float32
// recurrent state [B, Hv, Dv, Dk].
class GatedDeltaNetCore : public TokenMixer {
 public:
  std::shared_ptr<mlx::nn::Conv1d> conv1d;
  mlx::Array dtBias, aLog;
  std::shared_ptr<Qwen3NextRMSNormGated> norm;
  std::shared_ptr<mlx::nn::Linear> outProj;
  GatedDeltaSpec spec;

 protected:
  explicit GatedDeltaNetCore(const GatedDeltaSpec& spec);
  // qkv [B, S, convDim] (queries, keys, values), z [B, S, Hv, Dv], b and a [B, S, Hv]:
  // convolution, normalised and scaled queries and keys, the gated delta rule, gated norm, out_proj.
  mlx::Array mix(const mlx::Array& qkv, const mlx::Array& z, const mlx::Array& b, const mlx::Array& a,
                 const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const;
};

// ---- Qwen3Next itself

struct Qwen3NextConfiguration {
  std::string modelType = "qwen3_next";
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  int64_t linearNumValueHeads = 0, linearNumKeyHeads = 0, linearKeyHeadDim = 0, linearValueHeadDim = 0, linearConvKernelDim = 0;
  int64_t numExperts = 0, numExpertsPerTok = 0, decoderSparseStep = 0, sharedExpertIntermediateSize = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  float ropeTheta = 1000000.0f, partialRotaryFactor = 1.0f;
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false, tieWordEmbeddings = false, attentionBias = false;
  std::optional<int64_t> headDim;
  std::optional<RoPEScaling> ropeScaling;
  int64_t fullAttentionInterval = 4;

  static Qwen3NextConfiguration decode(const ConfigReader& reader);
  Json encode() const;
  int64_t resolvedHeadDim() const { return headDim.value_or(attentionHeads ? hiddenSize / attentionHeads : 0); }
};

class Qwen3NextGatedDeltaNet : public GatedDeltaNetCore {
 public:
  explicit Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& c);
  std::string typeName() const override { return "Qwen3NextGatedDeltaNet"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;
  std::shared_ptr<mlx::nn::Linear> inProjQKVZ, inProjBA;
};

class Qwen3NextModel : public DecoderModel {
 public:
  explicit Qwen3NextModel(const Qwen3NextConfiguration& c);
  std::string typeName() const override { return "Qwen3NextModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  Qwen3NextConfiguration configuration;
};

// The rotary span of a head: max(1, floor(factor * headDim)) in float32.
int partialRotaryDims(float factor, int64_t headDim);

// ---- what the family's configurations share (Qwen3NextConfiguration, Qwen35TextConfiguration)

// The limits the family's layers need, as decoding errors on the offending key.
template <class C>
void checkFamilyLimits(const ConfigReader& r, const C& c, int64_t headDim) {
  r.checkRange("hidden_size", c.hiddenSize, 1, kMaxWidth);
  r.checkRange("num_hidden_layers", c.hiddenLayers, 0, kMaxLayers);
  r.checkRange("intermediate_size", c.intermediateSize, 1, kMaxWidth);
  r.checkRange("num_attention_heads", c.attentionHeads, 1, kMaxWidth);
  r.checkRange("num_key_value_heads", c.kvHeads, 1, c.attentionHeads);
  if (c.attentionHeads % c.kvHeads != 0) r.invalid("num_key_value_heads", "must divide num_attention_heads");
  r.checkRange("head_dim", headDim, 1, kMaxWidth);
  r.checkRange("linear_num_key_heads", c.linearNumKeyHeads, 1, kMaxWidth);
  r.checkRange("linear_num_value_heads", c.linearNumValueHeads, 1, kMaxWidth);
  if (c.linearNumValueHeads % c.linearNumKeyHeads != 0)
    r.invalid("linear_num_value_heads", "must be a multiple of linear_num_key_heads");
  r.checkRange("linear_key_head_dim", c.linearKeyHeadDim, 1, kMaxWidth);
  r.checkRange("linear_value_head_dim", c.linearValueHeadDim, 1, kMaxWidth);
  r.checkRange("linear_conv_kernel_dim", c.linearConvKernelDim, 1, 1024);
  r.checkRange("vocab_size", c.vocabularySize, 1, kMaxVocabulary);
  r.checkRange("full_attention_interval", c.fullAttentionInterval, 1, kMaxLayers);
  // The span must be one the rotary embedding can turn, or every forward would fail.
  const float span = c.partialRotaryFactor * static_cast<float>(headDim);
  if (!std::isfinite(span) || span < 0 || span >= static_cast<float>(headDim) + 1 ||
      partialRotaryDims(c.partialRotaryFactor, headDim) % 2 != 0)
    r.invalid("partial_rotary_factor", "must turn an even number of channels from 2 to head_dim");
  r.checkRange("num_experts", c.numExperts, 0, kMaxWidth);
  if (c.numExperts > 0) {
    r.checkRange("num_experts_per_tok", c.numExpertsPerTok, 1, c.numExperts);
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    r.checkRange("shared_expert_intermediate_size", c.sharedExpertIntermediateSize, 0, kMaxWidth);
  }
}

// The recipe both architectures share: layer i is full attention when (i + 1) is a multiple of
// the interval and gated delta otherwise; attention with q/k norms, partial rotary and an output
// gate; experts with a gated shared expert. `sparseLayer` picks the expert layers.
template <class C>
DecoderRecipe familyRecipe(const C& c, int64_t headDim, bool normTopkProb, std::function<bool(int)> sparseLayer) {
  DecoderRecipe r;
  r.vocabularySize = c.vocabularySize;
  r.hiddenSize = c.hiddenSize;
  r.layers = static_cast<int>(c.hiddenLayers);
  r.norm = {NormKind::rms, c.rmsNormEps};
  r.attention.hiddenSize = c.hiddenSize;
  r.attention.heads = c.attentionHeads;
  r.attention.kvHeads = c.kvHeads;
  r.attention.headDim = headDim;
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope = RopeSpec{partialRotaryDims(c.partialRotaryFactor, headDim), c.ropeTheta, false, c.ropeScaling,
                              static_cast<int>(c.maxPositionEmbeddings)};
  r.attention.outputGate = true;
  r.mlp = mlpSpec(c.hiddenSize, c.intermediateSize);
  if (c.numExperts > 0) {
    MoESpec moe;
    moe.dims = c.hiddenSize;
    moe.hiddenDims = c.moeIntermediateSize;
    moe.router.numExperts = c.numExperts;
    moe.router.topK = c.numExpertsPerTok;
    moe.router.normTopK = normTopkProb;
    if (c.sharedExpertIntermediateSize > 0) moe.sharedExpert = mlpSpec(c.hiddenSize, c.sharedExpertIntermediateSize);
    moe.sharedExpertGate = true;
    r.moe = moe;
    r.sparseLayer = std::move(sparseLayer);
  }
  const int64_t interval = c.fullAttentionInterval;
  r.layerKind = [interval](int i) {
    return LayerKind{(i + 1) % interval == 0 ? MixerKind::attention : MixerKind::recurrent, std::nullopt};
  };
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  r.cacheFollowsMaxKVSize = false;
  return r;
}

template <class C>
GatedDeltaSpec familyGatedDeltaSpec(const C& c) {
  return {c.hiddenSize, c.linearNumKeyHeads, c.linearNumValueHeads, c.linearKeyHeadDim, c.linearValueHeadDim,
          c.linearConvKernelDim, c.rmsNormEps};
}

// Full-attention layers from the recipe, gated-delta layers ("linear_attn") from makeMixer(i).
std::vector<std::shared_ptr<DecoderLayer>> familyLayers(const DecoderRecipe& recipe,
                                                        const std::function<std::shared_ptr<TokenMixer>(int)>& makeMixer);

// The norms stored as offsets from 1 in unconverted checkpoints (the gated norm is not one).
const std::vector<std::string>& offsetNormSuffixes();

}  // namespace parlance
