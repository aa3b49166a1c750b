#pragma once
// Bailing MoE ("bailing_moe"): one fused "attention.query_key_value" projection (bias per
// "use_qkv_bias"), output "attention.dense", optional per-head norms "query_layernorm" and
// "key_layernorm", a partial rotation; embeddings under "model.word_embeddings". Layers from
// first_k_dense_replace on route over "mlp.switch_mlp" experts with the sigmoid router
// "mlp.gate" (a "gate_proj" Linear and the "expert_bias" that steers the choice), group-limited,
// scaled by routed_scaling_factor, plus optional "mlp.shared_experts"; "use_bias" puts biases on
// the output projection and every MLP and expert projection. Checkpoints load as they are.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct BailingMoeConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0, intermediateSize = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t moeIntermediateSize = 0, numExperts = 0, numSharedExperts = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0, numExpertsPerToken = 0, hiddenLayers = 0, kvHeads = 0;
  float rmsNormEps = 0, ropeTheta = 0;
  int64_t vocabularySize = 0, firstKDenseReplace = 0;
  std::optional<RoPEScalingMap> ropeScaling;
  bool useBias = false, useQKVBias = false, useQKNorm = false, tieWordEmbeddings = false;
  float partialRotaryFactor = 1.0f;
  bool moeRouterEnableExpertBias = false;  // kept; the router always adds its expert bias
  float routedScalingFactor = 1.0f;
  std::string scoreFunction = "softmax";   // kept; the router always uses the sigmoid
  int64_t nGroup = 1, topkGroup = 4;
  std::optional<int64_t> moeSharedExpertIntermediateSize;

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  static BailingMoeConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class BailingMoeModel : public DecoderModel {
 public:
  explicit BailingMoeModel(const BailingMoeConfiguration& c);
  std::string typeName() const override { return "BailingMoeModel"; }
  BailingMoeConfiguration configuration;
};

}  // namespace parlance
