#pragma once
// InternLM2 ("internlm2"): a pre-norm decoder with its own names ("model.tok_embeddings",
// "layers.<i>.{attention_norm,attention,ffn_norm,feed_forward}", "output" for the head), one
// fused "wqkv" whose outputs are grouped per key-value head ([its query heads, key, value] each),
// biases on wqkv and wo unless "bias" is false, an MLP w2(silu(w1 x) * w3 x), and a dynamic NTK
// rotation (DynamicNTKRoPE; a "linear" rope_scaling sets its position scale). Rotary "inv_freq"
// tensors and a tied checkpoint's "output" tensors are dropped.

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The decoder keys (DecoderCore.hpp) without "head_dim" and the two biases,
// "max_position_embeddings" required, then "bias".
struct InternLM2Configuration : DecoderCore {
  static constexpr DecoderCoreKeys kKeys{.maxPositionEmbeddings = DecoderCoreKeys::Use::required};
  InternLM2Configuration() : DecoderCore{.tieWordEmbeddings = false} {}
  bool bias = true;
  static InternLM2Configuration decode(const ConfigReader& r);
  // The keys in order, "rope_scaling" only when set.
  Json encode() const;
};

class InternLM2Model : public DecoderModel {
 public:
  explicit InternLM2Model(const InternLM2Configuration& c);
  std::string typeName() const override { return "InternLM2Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  InternLM2Configuration configuration;
};

}  // namespace parlance
