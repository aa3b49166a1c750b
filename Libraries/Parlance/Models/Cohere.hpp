#pragma once
// Cohere ("cohere"): parallel blocks (one layer norm with bias feeds both the attention and the
// MLP: out = attention(n) + mlp(n) + x), a final layer norm with bias, an interleaved rotation
// over whole heads (base 8e6; "rope_traditional" and "rope_scaling" are not used), and logits from
// the embedding matrix times "logit_scale". No projection has a bias.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct CohereConfiguration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0;
  float ropeTheta = 8000000.0f;
  int64_t vocabularySize = 0;
  float layerNormEps = 0, logitScale = 1;
  bool ropeTraditional = true;
  std::optional<RoPEScalingMap> ropeScaling;
  static CohereConfiguration decode(const ConfigReader& r);
  // The eleven keys ("rope_traditional" as stored, true), "rope_scaling" only when present.
  Json encode() const;
};

class CohereModel : public DecoderModel {
 public:
  explicit CohereModel(const CohereConfiguration& c);
  std::string typeName() const override { return "CohereModel"; }
  CohereConfiguration configuration;
};

}  // namespace parlance
