#pragma once
// OlmoE ("olmoe"): every layer's feed-forward block is a softmax router "mlp.gate" over
// "mlp.switch_mlp" experts of width intermediate_size (biases per "mlp_bias"); the query and key
// RMS norms act on the whole projections before the split into heads; the rotation comes from
// initializeRope; projections carry biases per "attention_bias"; the head is tied unless the
// configuration says otherwise. sanitize() stacks an unconverted checkpoint's per-expert
// tensors, quantization tensors included.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct OlmoEConfiguration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingMap> ropeScaling;
  bool tieWordEmbeddings = true, attentionBias = false, mlpBias = false;
  int64_t numExperts = 0, numExpertsPerToken = 0;
  bool normTopkProb = false;

  int64_t headDim = 0;  // resolved
  static OlmoEConfiguration decode(const ConfigReader& r);
};

class OlmoEModel : public DecoderModel {
 public:
  explicit OlmoEModel(const OlmoEConfiguration& c);
  std::string typeName() const override { return "OlmoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  OlmoEConfiguration configuration;
};

}  // namespace parlance
