#pragma once
// Granite ("granite"): the Llama layout with four multipliers from its configuration: embeddings
// times "embedding_multiplier", "attention_multiplier" as the softmax scale, both residual
// branches times "residual_multiplier", logits divided by "logits_scaling". Every key but
// "rope_theta" (default ten million) and "rope_scaling" is required. A tied checkpoint's head and
// rotary "inv_freq" tensors are dropped.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct GraniteConfiguration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  float logitsScaling = 1, attentionMultiplier = 1, embeddingMultiplier = 1, residualMultiplier = 1;
  int64_t maxPositionEmbeddings = 0, kvHeads = 0;
  bool attentionBias = false, mlpBias = false;
  float ropeTheta = 10000000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingMap> ropeScaling;
  bool tieWordEmbeddings = true;
  static GraniteConfiguration decode(const ConfigReader& r);
  // The seventeen keys in order, "rope_scaling" only when present.
  Json encode() const;
};

class GraniteModel : public DecoderModel {
 public:
  explicit GraniteModel(const GraniteConfiguration& c);
  std::string typeName() const override { return "GraniteModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  GraniteConfiguration configuration;
};

}  // namespace parlance
