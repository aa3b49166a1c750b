#pragma once
// LFM2MoE ("lfm2_moe"): LFM2's attention and short-convolution layers (LFM2.hpp) with a dense gated
// MLP ("feed_forward.{gate,up,down}_proj") in the first num_dense_layers layers and routed experts
// elsewhere ("feed_forward.gate", "switch_mlp", optional "expert_bias": softmax scores plus the
// bias choose the experts and are their weights). Without "full_attn_idxs" or "layer_types" every
// layer is a convolution layer.

#include <cstdint>
#include <string>
#include <vector>

#include "Parlance/Models/LFM2.hpp"

namespace parlance {

struct LFM2MoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0, hiddenSize = 0, intermediateSize = 0, moeIntermediateSize = 0, hiddenLayers = 0, numExperts = 0,
          numExpertsPerToken = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0, kvHeads = 0, maxPositionEmbeddings = 0;
  bool useExpertBias = false;
  int64_t numDenseLayers = 0;
  float normEps = 0;
  bool convBias = false;
  int64_t convLCache = 0;
  float ropeTheta = 1000000.0f;
  LFM2LayerPlan plan;

  static LFM2MoEConfiguration decode(const ConfigReader& reader);
  Json encode() const;
  RouterSpec router() const;
};

class LFM2MoEModel : public DecoderModel {
 public:
  explicit LFM2MoEModel(const LFM2MoEConfiguration& c);
  std::string typeName() const override { return "LFM2MoEModel"; }
  // Raw convolutions transposed; "w1", "w2", "w3" renamed to "gate_proj", "down_proj", "up_proj";
  // per-expert tensors (weights, scales and biases) stacked into "switch_mlp".
  WeightMap sanitize(WeightMap weights) const override;
  LFM2MoEConfiguration configuration;
};

}  // namespace parlance
