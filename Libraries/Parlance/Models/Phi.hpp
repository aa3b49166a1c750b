#pragma once
// Phi ("phi"): parallel layers (attention and MLP both read the one layer-normed input and are
// added to the residual together), layer norms with biases, biases on every linear layer and the
// head, a plain two-layer MLP with tanh-approximated GELU ("fc1", "fc2"), rotation of the leading
// partial_rotary_factor of each head, queries attending in float32. Never tied.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.input_layernorm.{weight,bias}",
// "model.layers.<i>.self_attn.{q_proj,k_proj,v_proj,dense}.{weight,bias}", "model.layers.<i>.mlp.{fc1,fc2}.{weight,bias}",
// "model.final_layernorm.{weight,bias}", "lm_head.{weight,bias}".

#include <cstdint>

#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct PhiConfiguration {
  int64_t maxPositionalEmbeddings = 0;  // kept, unused
  int64_t vocabularySize = 0, hiddenSize = 0, attentionHeads = 0, hiddenLayers = 0;
  int64_t kvHeads = 0;                  // num_attention_heads when absent
  float partialRotaryFactor = 0;
  int64_t intermediateSize = 0;
  float layerNormEps = 0;
  float ropeTheta = 10000.0f;
  int64_t headDim() const { return hiddenSize / attentionHeads; }
  int ropeDims() const;  // partial_rotary_factor * head_dim in float32, truncated
  static PhiConfiguration decode(const ConfigReader& reader);
  // All ten keys, defaults written out.
  Json encode() const;
};

class PhiModel : public DecoderModel {
 public:
  explicit PhiModel(const PhiConfiguration& c);
  std::string typeName() const override { return "PhiModel"; }
  PhiConfiguration configuration;
};

}  // namespace parlance
