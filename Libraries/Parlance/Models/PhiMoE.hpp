#pragma once
// PhiMoE ("phimoe"): layer norms with biases (epsilon "rms_norm_eps"), biased attention
// projections without q/k norms, the long-context SuScaledRoPE built from "rope_scaling"'s factor
// lists, and experts under "block_sparse_moe" whose router keeps the k best logits and weighs them
// by their softmax over those k. The head has a bias and is never tied. sanitize() stacks an
// unconverted checkpoint's "experts.<e>.w1/w2/w3" as gate_proj, down_proj and up_proj.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct PhiMoEConfiguration {
  std::string modelType = "phimoe";
  int64_t vocabularySize = 32064, hiddenSize = 4096, intermediateSize = 6400, hiddenLayers = 32, attentionHeads = 32;
  int64_t kvHeads = 8, maxPositionEmbeddings = 131072, originalMaxPositionEmbeddings = 4096;
  float rmsNormEps = 1e-6f;
  std::optional<RoPEScalingMap> ropeScaling;  // of it: "short_factor", "long_factor", "short_mscale", "long_mscale"
  int64_t numLocalExperts = 16, numExpertsPerToken = 2;
  float ropeTheta = 10000.0f;

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  // Every key but "rope_scaling" is required.
  static PhiMoEConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class PhiMoEModel : public DecoderModel {
 public:
  explicit PhiMoEModel(const PhiMoEConfiguration& c);
  std::string typeName() const override { return "PhiMoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  PhiMoEConfiguration configuration;
};

}  // namespace parlance
