#pragma once
// Starcoder2 ("starcoder2"): a pre-norm decoder with layer norms (scale and bias), biases on every
// projection, a plain two-layer MLP with exact GELU ("c_fc", "c_proj"), rotation over whole heads
// and by default a tied head. A "sliding_window" key is ignored: every layer attends over the
// whole cache.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,post_attention_layernorm}.{weight,bias}",
// "model.layers.<i>.self_attn.{q_proj,k_proj,v_proj,o_proj}.{weight,bias}",
// "model.layers.<i>.mlp.{c_fc,c_proj}.{weight,bias}", "model.norm.{weight,bias}", "lm_head.weight" unless tied.

#include <cstdint>
#include <string>

#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct Starcoder2Configuration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0;
  int64_t maxPositionEmbeddings = 16384;  // kept, unused
  float normEpsilon = 1e-5f;
  std::string normType = "layer_norm";    // kept: the norms are layer norms whatever it says
  int64_t vocabularySize = 49152;
  float ropeTheta = 100000.0f;
  bool tieWordEmbeddings = true;
  int64_t headDim() const { return hiddenSize / attentionHeads; }
  static Starcoder2Configuration decode(const ConfigReader& reader);
  // All eleven keys, defaults written out.
  Json encode() const;
};

class Starcoder2Model : public DecoderModel {
 public:
  explicit Starcoder2Model(const Starcoder2Configuration& c);
  std::string typeName() const override { return "Starcoder2Model"; }
  Starcoder2Configuration configuration;
};

}  // namespace parlance
