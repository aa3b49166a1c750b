#pragma once
// Llama ("llama", "mistral"): the reference pre-norm decoder with grouped-query attention, rotary
// positions and a gated SiLU MLP; biases switchable on the attention and on the MLP projections.
// Also what Apertus shares with it: the "rope_scaling" rules and the message generator that drops
// system messages when the chat template refuses them.
//
// Tensors: "model.embed_tokens.weight", "model.layers.<i>.{input_layernorm,post_attention_layernorm}
// .weight", "model.layers.<i>.self_attn.{q,k,v,o}_proj.{weight,bias}", "model.layers.<i>.mlp.
// {gate,up,down}_proj.{weight,bias}", "model.norm.weight", "lm_head.weight" unless tied (the
// default). A tied checkpoint that still carries the head loads without it; rotary "inv_freq"
// tensors are dropped. A "rope_scaling" of type "dynamic" passes decoding but has no rotary layer:
// building the model fails with the rotary factory's error.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

struct LlamaConfiguration : DecoderCore {
  static LlamaConfiguration decode(const ConfigReader& r);
  // The fifteen keys in order; "head_dim", "max_position_embeddings" and "rope_scaling" only when
  // present.
  Json encode() const;
};

// "rope_scaling" needs "factor", a "type" (or else "rope_type"), and a string type among "linear",
// "dynamic" and "llama3"; a type of another JSON kind passes. dataCorrupted on "rope_scaling".
void checkLlamaRopeScaling(const ConfigReader& r, const std::optional<RoPEScalingMap>& scaling);

// Sets what Llama's keys switch in a recipe: the biases of the attention and MLP projections, the
// rotation's layout, "rope_scaling" and "max_position_embeddings", and the tied head.
void applyLlamaKeys(DecoderRecipe& r, const DecoderCore& c);

// Renders a lone system message with the tokenizer's chat template: a template that refuses it
// gets NoSystemMessageGenerator, any other DefaultMessageGenerator.
std::shared_ptr<MessageGenerator> systemProbingMessageGenerator(const TokenizerRef& tokenizer);

class LlamaModel : public DecoderModel {
 public:
  explicit LlamaModel(const LlamaConfiguration& c);
  std::string typeName() const override { return "LlamaModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  std::shared_ptr<MessageGenerator> messageGenerator(const TokenizerRef& tokenizer) const override {
    return systemProbingMessageGenerator(tokenizer);
  }
  LlamaConfiguration configuration;
};

}  // namespace parlance
