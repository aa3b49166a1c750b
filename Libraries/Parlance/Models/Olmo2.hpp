#pragma once
// OLMo 2 ("olmo2"): every layer normalises its sublayers' outputs instead of their inputs
// (h = h + norm(attention(h)); h = h + norm(mlp(h))), query and key projections are RMS-normed over
// their whole width before the split into heads, and the rotation is the one "rope_scaling" picks.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{post_attention_layernorm,post_feedforward_layernorm}.weight",
// "model.layers.<i>.self_attn.{q_proj,k_proj,v_proj,o_proj}.weight" (".bias" with attention_bias),
// "model.layers.<i>.self_attn.q_norm.weight" [heads * head_dim], "...k_norm.weight" [kv_heads * head_dim],
// "model.layers.<i>.mlp.{gate_proj,up_proj,down_proj}.weight" (".bias" with mlp_bias), "model.norm.weight",
// "lm_head.weight" unless tied.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// Llama's keys (DecoderCore.hpp) and defaults.
struct Olmo2Configuration : DecoderCore {
  static Olmo2Configuration decode(const ConfigReader& reader);
  // The keys it reads, the optional ones only when present.
  Json encode() const;
};

// The OLMo 2 layer recipe (also OLMo 3's, with its own attention per layer).
DecoderRecipe olmoRecipe(const DecoderSizes& sizes, float rmsNormEps, float ropeTheta);

class Olmo2Model : public DecoderModel {
 public:
  explicit Olmo2Model(const Olmo2Configuration& c);
  std::string typeName() const override { return "Olmo2Model"; }
  // Drops rotary inverse-frequency tables (a tied checkpoint's head is kept, and refused).
  WeightMap sanitize(WeightMap weights) const override;
  Olmo2Configuration configuration;
};

}  // namespace parlance
