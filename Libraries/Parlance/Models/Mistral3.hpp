#pragma once
// Mistral 3 text ("mistral3"): a pre-norm decoder without biases whose configuration may sit in a
// vision-language checkpoint's "text_config". Queries are multiplied by a factor growing with the
// logarithm of the position ("llama_4_scaling_beta", "original_max_position_embeddings" of
// "rope_parameters"); the layers are "layer_types" entries (full, or sliding with
// "sliding_window"); the rotation is the one "rope_parameters" picks. sanitize() keeps only a
// vision-language checkpoint's "language_model" tensors and folds stored inverse weight scales
// into the (possibly 8-bit float) weights. Input embeddings [B, L, hidden_size] may replace the
// embedded tokens (DecoderModel's call with DecoderInputs); the query scale and masks still follow
// the tokens' positions.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,post_attention_layernorm}.weight",
// "model.layers.<i>.self_attn.{q_proj,k_proj,v_proj,o_proj}.weight", "model.layers.<i>.mlp.{gate_proj,up_proj,down_proj}.weight",
// "model.norm.weight", "lm_head.weight" unless tied.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// "model_type", the opening sizes (DecoderCore.hpp), then "head_dim", "max_position_embeddings",
// "num_key_value_heads", "rope_theta", "rope_parameters" (no "rope_scaling"),
// "tie_word_embeddings" (also read from the top level when "text_config" lacks it), "layer_types"
// and "sliding_window".
struct Mistral3TextConfiguration : DecoderCore {
  Mistral3TextConfiguration() : DecoderCore{.tieWordEmbeddings = false} {}
  std::string modelType = "ministral3";
  std::optional<RoPEScaling> ropeParameters;
  std::vector<std::string> layerTypes;  // one layer per entry; "full_attention" x num_hidden_layers when absent
  std::optional<int64_t> slidingWindow;
  float ropeBase() const;  // rope_parameters' "rope_theta" when a number, else rope_theta
  bool isSliding(int layer) const { return layerTypes[static_cast<size_t>(layer)] == "sliding_attention"; }
  static Mistral3TextConfiguration decode(const ConfigReader& reader);
  // The keys it reads, flat (never under "text_config"), the optional ones only when present.
  Json encode() const;
};

class Mistral3TextModel : public DecoderModel {
 public:
  explicit Mistral3TextModel(const Mistral3TextConfiguration& c);
  std::string typeName() const override { return "Mistral3TextModel"; }
  // "language_model." tensors only (when there are any), rotary tables and a tied head dropped,
  // "<w>_scale_inv" folded into "<w>", "activation_scale" dropped.
  WeightMap sanitize(WeightMap weights) const override;
  // One entry per "num_hidden_layers", whatever the length of "layer_types". The caches still
  // follow the layers: newCache() makes one per block.
  std::vector<int> kvHeads() const override;
  Mistral3TextConfiguration configuration;
};

}  // namespace parlance
