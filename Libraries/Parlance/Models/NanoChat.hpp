#pragma once
// NanoChat ("nanochat"): a small decoder whose norms have no parameters (the
// plain RMS division after the embedding, before each sublayer, on queries and
// keys after the rotation, and before the head), a rotation turning the
// opposite way to the usual one, a squared-ReLU MLP, an own head and tanh
// soft-capped logits.
//
// Tensors: "transformer.wte.weight",
// "transformer.h.<i>.attn.{c_q,c_k,c_v,c_proj}.weight",
// "transformer.h.<i>.mlp.{c_fc,c_proj}.weight", "lm_head.weight".

#include <cstdint>
#include <string>

#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct NanoChatConfiguration {
  std::string modelType = "nanochat";
  int64_t hiddenSize = 0, hiddenLayers = 0, attentionHeads = 0;
  int64_t kvHeads = 0;  // num_attention_heads when absent
  int64_t vocabularySize = 0, maxPositionEmbeddings = 0, intermediateSize = 0;
  float ropeTheta = 10000.0f, rmsNormEps = 1e-5f;
  float logitsSoftcap = 15.0f;  // 0 or less: no cap
  int64_t headDim() const { return hiddenSize / attentionHeads; }
  static NanoChatConfiguration decode(const ConfigReader& reader);
  // All eleven keys, defaults written out.
  Json encode() const;
};

class NanoChatModel : public DecoderModel {
 public:
  explicit NanoChatModel(const NanoChatConfiguration& c);
  std::string typeName() const override { return "NanoChatModel"; }
  NanoChatConfiguration configuration;
};

}  // namespace parlance
