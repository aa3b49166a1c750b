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

namespace parlance {

struct Qwen3Configuration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;
  float ropeTheta = 1000000.0f;
  int64_t headDim = 0;                    // required: never derived
  std::optional<RoPEScaling> ropeScaling;  // only "type" and "factor" are read
  bool tieWordEmbeddings = false;
  int64_t maxPositionEmbeddings = 32768;  // kept, unused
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
