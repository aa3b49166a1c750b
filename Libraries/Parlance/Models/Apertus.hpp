#pragma once
// Apertus ("apertus"): a decoder whose MLP has no gate (up_proj, the trainable XIELU activation
// "act_fn" with its four parameters per layer, down_proj), with per-head query and key RMS norms
// before the rotation, and layer norms named "attention_layernorm" and "feedforward_layernorm".
// Tied by default, rotary base 1e6, "rope_scaling" checked as Llama's; the message generator
// probes the chat template as Llama's does. Rotary "inv_freq" tensors and a tied checkpoint's head
// are dropped.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Models/Llama.hpp"

namespace parlance {

struct ApertusConfiguration {
  int64_t hiddenSize = 0, intermediateSize = 0, numHiddenLayers = 0, numAttentionHeads = 0, numKeyValueHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabSize = 0;
  bool tieWordEmbeddings = true;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingMap> ropeScaling;
  static ApertusConfiguration decode(const ConfigReader& r);
  // The twelve keys in order, "max_position_embeddings" and "rope_scaling" only when set.
  Json encode() const;
};

class ApertusModel : public DecoderModel {
 public:
  explicit ApertusModel(const ApertusConfiguration& c);
  std::string typeName() const override { return "ApertusModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  std::shared_ptr<MessageGenerator> messageGenerator(const TokenizerRef& tokenizer) const override {
    return systemProbingMessageGenerator(tokenizer);
  }
  ApertusConfiguration configuration;
};

}  // namespace parlance
