#pragma once
// GLM4 ("glm4"): a decoder with sandwich norms (the attention and MLP outputs are normed by
// "post_self_attn_layernorm" and "post_mlp_layernorm" before they are added; despite its name,
// "post_attention_layernorm" is the MLP's pre-norm), an interleaved rotation over the first
// partial_rotary_factor of each head, and a fused "gate_up_proj" [2I, H] (gate rows first).
// Biases on q/k/v per "attention_bias", never on o_proj. A tied configuration computes its logits
// with the embedding matrix and drops a head tensor the checkpoint still carries.

#include <cstdint>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct GLM4Configuration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  bool attentionBias = false;
  int64_t headDim = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  float partialRotaryFactor = 1, ropeTheta = 10000.0f;
  bool ropeTraditional = true, tieWordEmbeddings = false;
  int64_t maxPositionEmbeddings = 32768;
  std::string modelType;

  // "head_dim" when positive, else hidden_size / num_attention_heads.
  int64_t headDimensions() const { return headDim > 0 ? headDim : hiddenSize / attentionHeads; }
  int rotaryDims() const { return static_cast<int>(partialRotaryFactor * static_cast<float>(headDimensions())); }
  static GLM4Configuration decode(const ConfigReader& r);
  // The keys in declaration order ("model_type" last).
  Json encode() const;
};

class GLM4Model : public DecoderModel {
 public:
  explicit GLM4Model(const GLM4Configuration& c);
  std::string typeName() const override { return "GLM4Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  GLM4Configuration configuration;
};

}  // namespace parlance
