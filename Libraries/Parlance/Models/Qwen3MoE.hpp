#pragma once
// Qwen3MoE ("qwen3_moe"): the Qwen3 decoder (per-head q/k RMS norms, rotation over whole heads,
// scaled by 1 / factor for a "linear" rope_scaling) whose feed-forward block is, in the layers
// decoder_sparse_step picks and mlp_only_layers leaves alone, a softmax router "mlp.gate" over
// "mlp.switch_mlp" experts of width moe_intermediate_size. sanitize() stacks an unconverted
// checkpoint's per-expert tensors and drops the head of a tied one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct Qwen3MoEConfiguration {
  std::string modelType = "qwen3_moe";
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  int64_t numExperts = 0, numExpertsPerToken = 0, decoderSparseStep = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0, headDim = 0;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  std::optional<RoPEScalingMap> ropeScaling;

  bool sparse(int layer) const;
  static Qwen3MoEConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class Qwen3MoEModel : public DecoderModel {
 public:
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& c);
  std::string typeName() const override { return "Qwen3MoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  Qwen3MoEConfiguration configuration;
};

}  // namespace parlance
