#pragma once
// Qwen2 ("qwen2", "acereason"): Qwen3 (Qwen3.hpp) with biased q/k/v projections, no query or key
// norms, heads of hidden_size / num_attention_heads channels (truncated, so the heads may cover
// less than the model width), and the rotary layout that "rope_traditional" picks.
//
// Tensors: those of Qwen3 without "q_norm"/"k_norm", plus "model.layers.<i>.self_attn.{q,k,v}_proj.bias".

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The decoder keys (DecoderCore.hpp) without "head_dim", "max_position_embeddings" and the
// biases, "num_key_value_heads" required; of "rope_scaling" only "type" and "factor" are used.
struct Qwen2Configuration : DecoderCore {
  static constexpr DecoderCoreKeys kKeys{.kvHeadsRequired = true};
  Qwen2Configuration() : DecoderCore{.ropeTheta = 1000000.0f, .tieWordEmbeddings = false} {}
  static Qwen2Configuration decode(const ConfigReader& reader);
  // The eleven keys, "rope_scaling" only when present.
  Json encode() const;
};

class Qwen2Model : public DecoderModel {
 public:
  explicit Qwen2Model(const Qwen2Configuration& c);
  std::string typeName() const override { return "Qwen2Model"; }
  // Drops rotary inverse-frequency tables and, when tied, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) const override;
  Qwen2Configuration configuration;
};

}  // namespace parlance
