#pragma once
// GLM-4 MoE Lite ("glm4_moe_lite"): DeepSeek V3's family in the absorbed form. Latent attention
// (LatentAttention.hpp) runs against the compressed latent, one key-value head for all query
// heads, through "self_attn.embed_q" and "self_attn.unembed_out", which sanitize() splits from
// the checkpoint's "kv_b_proj" (re-quantizing a quantized one); the cache holds the latent. The
// query bottleneck is optional (else "q_proj"), its norms take rms_norm_eps, the rotation is
// interleaved unless rope_traditional is false. The first first_k_dense_replace layers are
// dense, then every moe_layer_freq-th routes over "mlp.switch_mlp" experts (SiLU) with the
// sigmoid router "mlp.gate" (the correction bias steers the choice only, group-limited when
// n_group > 1, weights scaled by routed_scaling_factor) plus "mlp.shared_experts". The head is
// never tied. sanitize() also stacks per-expert tensors and drops the num_nextn_predict_layers
// prediction layers stored after the last decoder layer.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct GLM4MoELiteConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0, hiddenSize = 0, intermediateSize = 0, moeIntermediateSize = 0, hiddenLayers = 0;
  int64_t attentionHeads = 0, kvHeads = 0;
  std::optional<int64_t> nSharedExperts, nRoutedExperts;
  float routedScalingFactor = 1;
  int64_t kvLoraRank = 0;
  std::optional<int64_t> qLoraRank;
  int64_t qkRopeHeadDim = 0, qkNopeHeadDim = 0, vHeadDim = 0;
  std::string topkMethod = "noaux_tc", scoringFunc = "sigmoid";
  bool normTopkProb = false;
  int64_t nGroup = 1, topkGroup = 1, numExpertsPerTok = 1, moeLayerFreq = 1, firstKDenseReplace = 0, maxPositionEmbeddings = 0;
  float rmsNormEps = 0, ropeTheta = 0;
  std::optional<RoPEScalingMap> ropeScaling;
  bool ropeTraditional = true, attentionBias = false;
  float attentionDropout = 0, partialRotaryFactor = 0;
  bool tieWordEmbeddings = false;
  int64_t numNextnPredictLayers = 1;

  bool sparse(int layer) const;
  static GLM4MoELiteConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class GLM4MoELiteModel : public DecoderModel {
 public:
  explicit GLM4MoELiteModel(const GLM4MoELiteConfiguration& c);
  std::string typeName() const override { return "GLM4MoELiteModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  GLM4MoELiteConfiguration configuration;
};

}  // namespace parlance
