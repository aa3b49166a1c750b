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
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The opening sizes (DecoderCore.hpp), the four multipliers, then "max_position_embeddings",
// "num_key_value_heads", the two biases, "rope_theta", "rope_scaling" and "tie_word_embeddings".
struct GraniteConfiguration : DecoderCore {
  GraniteConfiguration() : DecoderCore{.ropeTheta = 10000000.0f} {}
  float logitsScaling = 1, attentionMultiplier = 1, embeddingMultiplier = 1, residualMultiplier = 1;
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
