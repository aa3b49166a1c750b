#pragma once
// Phi-3 ("phi3"): a pre-norm decoder with one fused "qkv_proj" (all query
// heads, then the key heads, then the value heads) and one fused "gate_up_proj"
// (gate half first), rotation of the leading partial_rotary_factor of each
// head, and the long-context SuScaledRoPE when "rope_scaling" asks for "su" or
// "longrope" with both factor lists.
//
// Tensors: "model.embed_tokens.weight",
// "model.layers.<i>.{input_layernorm,post_attention_layernorm}.weight",
// "model.layers.<i>.self_attn.{qkv_proj,o_proj}.weight",
// "model.layers.<i>.mlp.{gate_up_proj,down_proj}.weight", "model.norm.weight",
// "lm_head.weight" unless tied.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct Phi3Configuration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  float partialRotaryFactor = 1.0f;
  int64_t maxPositionEmbeddings = 0,
          originalMaxPositionEmbeddings = 0;  // both required
  bool tieWordEmbeddings = false;
  int64_t headDim() const { return hiddenSize / attentionHeads; }
  int ropeDims() const;  // partial_rotary_factor * head_dim in float32, truncated
  static Phi3Configuration decode(const ConfigReader& reader);
  // The keys in the same order, "rope_scaling" only when present.
  Json encode() const;
};

class Phi3Model : public DecoderModel {
 public:
  explicit Phi3Model(const Phi3Configuration& c);
  std::string typeName() const override { return "Phi3Model"; }
  Phi3Configuration configuration;
};

}  // namespace parlance
