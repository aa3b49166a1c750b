#pragma once
// MiMo V2 Flash ("mimo_v2_flash"): "hybrid_layer_pattern" makes a layer sliding-window (1) or full
// attention, each kind with its own head counts, query/key and value head widths, rotary base and
// optional per-head sink logits ("self_attn.attention_sink_bias"); a partial rotation;
// "moe_layer_freq" makes a layer routed (1) or dense. The router "mlp.gate" ("weight" and the
// "e_score_correction_bias" that steers the choice) scores with a sigmoid, group-limited, over
// "mlp.switch_mlp" experts, plus optional "mlp.shared_experts". The head is never tied; caches
// follow the layer kinds. sanitize() dequantizes block-scaled weights, stacks per-expert tensors,
// drops the multi-token-prediction tensors ("model.mtp") and the sink logits of layers without
// sinks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct MiMoV2FlashConfiguration {
  std::string modelType = "mimo_v2_flash";
  int64_t numExpertsPerTok = 0;
  std::vector<int64_t> hybridLayerPattern, moeLayerFreq;
  bool addSwaAttentionSinkBias = false, addFullAttentionSinkBias = false;
  int64_t slidingWindowSize = 0, vocabularySize = 0, hiddenSize = 0, intermediateSize = 0, moeIntermediateSize = 0;
  int64_t hiddenLayers = 0, attentionHeads = 0, kvHeads = 0;
  std::optional<int64_t> nSharedExperts, nRoutedExperts;
  std::optional<float> routedScalingFactor;
  std::string topkMethod, scoringFunc;
  bool normTopkProb = false;
  int64_t nGroup = 1, topkGroup = 1, maxPositionEmbeddings = 0;
  float layernormEpsilon = 0, ropeTheta = 0, swaRopeTheta = 0;
  int64_t swaAttentionHeads = 0, swaKvHeads = 0, headDim = 0, vHeadDim = 0, swaHeadDim = 0, swaVHeadDim = 0;
  float partialRotaryFactor = 1;

  bool sliding(int layer) const { return hybridLayerPattern[static_cast<size_t>(layer)] == 1; }
  bool routed(int layer) const { return moeLayerFreq[static_cast<size_t>(layer)] == 1; }
  bool hasSinks(int layer) const { return sliding(layer) ? addSwaAttentionSinkBias : addFullAttentionSinkBias; }
  static MiMoV2FlashConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class MiMoV2FlashModel : public DecoderModel {
 public:
  explicit MiMoV2FlashModel(const MiMoV2FlashConfiguration& c);
  std::string typeName() const override { return "MiMoV2FlashModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  MiMoV2FlashConfiguration configuration;
};

}  // namespace parlance
