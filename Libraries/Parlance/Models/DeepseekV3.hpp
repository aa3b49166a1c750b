#pragma once
// DeepSeek V3 ("deepseek_v3"): multi-head latent attention (LatentAttention.hpp; bottleneck norms
// with epsilon 1e-5, interleaved rotation, the scale grown by the rope's mscale), the first
// first_k_dense_replace layers dense and then every moe_layer_freq-th layer routed: a sigmoid
// router "mlp.gate" ("weight" and "e_score_correction_bias", which steers the choice only),
// group-limited, over "mlp.switch_mlp" experts with a SiLU clipped to [-100, 100], plus
// "mlp.shared_experts". sanitize() dequantizes block-scaled weights, stacks per-expert tensors and
// drops the extra prediction layers stored after the last decoder layer.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct DeepseekV3Configuration {
  int64_t vocabSize = 0, hiddenSize = 0, intermediateSize = 0, moeIntermediateSize = 0, numHiddenLayers = 0;
  int64_t numAttentionHeads = 0, numKeyValueHeads = 0;
  std::optional<int64_t> nSharedExperts, nRoutedExperts;
  float routedScalingFactor = 1;
  int64_t kvLoraRank = 0, qLoraRank = 0, qkRopeHeadDim = 0, vHeadDim = 0, qkNopeHeadDim = 0;
  bool normTopkProb = false;
  std::optional<int64_t> nGroup, topkGroup, numExpertsPerTok;
  int64_t moeLayerFreq = 1, firstKDenseReplace = 0, maxPositionEmbeddings = 0;
  float rmsNormEps = 0, ropeTheta = 0;
  std::optional<RoPEScalingMap> ropeScaling;
  bool attentionBias = false;

  bool sparse(int layer) const;
  static DeepseekV3Configuration decode(const ConfigReader& r);
  Json encode() const;
};

class DeepseekV3Model : public DecoderModel {
 public:
  explicit DeepseekV3Model(const DeepseekV3Configuration& c);
  std::string typeName() const override { return "DeepseekV3Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  DeepseekV3Configuration configuration;
};

}  // namespace parlance
