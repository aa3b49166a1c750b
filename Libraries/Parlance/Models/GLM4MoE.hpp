#pragma once
// GLM-4 MoE ("glm4_moe"): layers below first_k_dense_replace keep a dense gated MLP, the others
// route over "mlp.switch_mlp" experts with a sigmoid (or softmax) router "mlp.gate" whose
// correction bias steers the choice only, group-limited when n_group > 1, weights scaled by
// routed_scaling_factor, plus optional "mlp.shared_experts". Attention has optional per-head q/k
// norms and rotates partial_rotary_factor of each head. sanitize() stacks per-expert tensors and
// drops the extra layers stored after the last decoder layer. A configuration with sparse layers
// and a "topk_method" other than "noaux_tc" is refused.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct GLM4MoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0, hiddenSize = 0, intermediateSize = 0, maxPositionEmbeddings = 0, moeIntermediateSize = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0, nGroup = 1, headDim = 0, topkGroup = 1;
  std::optional<int64_t> nSharedExperts, nRoutedExperts;
  float routedScalingFactor = 1;
  int64_t numExpertsPerTok = 0, firstKDenseReplace = 0, hiddenLayers = 0, kvHeads = 0;
  float rmsNormEps = 0, ropeTheta = 0;
  std::optional<RoPEScalingMap> ropeScaling;
  bool useQkNorm = false, tieWordEmbeddings = false, attentionBias = false;
  float partialRotaryFactor = 1;
  std::string scoringFunc = "sigmoid";
  std::string topkMethod = "noaux_tc";  // the only routing a sparse layer can be built with

  int64_t headDimensions() const { return headDim > 0 ? headDim : hiddenSize / attentionHeads; }
  static GLM4MoEConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class GLM4MoEModel : public DecoderModel {
 public:
  explicit GLM4MoEModel(const GLM4MoEConfiguration& c);
  std::string typeName() const override { return "GLM4MoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  GLM4MoEConfiguration configuration;
};

}  // namespace parlance
