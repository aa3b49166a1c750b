#pragma once
// Qwen3 ("qwen3"), the reference dense decoder: pre-norm layers, grouped-query attention without
// biases whose query and key heads are RMS-normalised before the rotation, a gated SiLU MLP, a
// tied or separate head. The rotation is the plain one over whole heads, its positions scaled by
// 1 / factor of a "linear" rope_scaling.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,post_attention_layernorm}.weight",
// "model.layers.<i>.self_attn.{q_proj,k_proj,v_proj,o_proj,q_norm,k_norm}.weight",
// "model.layers.<i>.mlp.{gate_proj,up_proj,down_proj}.weight", "model.norm.weight", "lm_head.weight" unless tied.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The opening sizes (DecoderCore.hpp), then "num_key_value_heads", "rope_theta", "head_dim"
// (required: never derived), "rope_scaling" (only "type" and "factor" are used),
// "tie_word_embeddings" and "max_position_embeddings" (kept, unused).
struct Qwen3Configuration : DecoderCore {
  Qwen3Configuration()
      : DecoderCore{.maxPositionEmbeddings = 32768, .ropeTheta = 1000000.0f, .tieWordEmbeddings = false} {}
  static Qwen3Configuration decode(const ConfigReader& reader);
  // The twelve keys, "rope_scaling" only when present.
  Json encode() const;
};

class Qwen3Model : public DecoderModel {
 public:
  explicit Qwen3Model(const Qwen3Configuration& c);
  std::string typeName() const override { return "Qwen3Model"; }
  // A tied checkpoint's "lm_head.weight" is dropped; nothing else changes.
  WeightMap sanitize(WeightMap weights) const override;
  Qwen3Configuration configuration;
};

}  // namespace parlance
