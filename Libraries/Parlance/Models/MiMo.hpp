#pragma once
// MiMo ("mimo"): the Llama layout with biases on the query, key and value projections only, a
// head width of hidden_size / num_attention_heads, and an untied head by default. Its checkpoints
// carry multi-token-prediction layers ("model.mtp_layers.*") that this model does not use; they
// are dropped, as are rotary "inv_freq" tensors and, when tied, the head. The rotary factory is
// not given "max_position_embeddings" (a "llama3" scaling uses the factory's default of 2048).

#include <cstdint>
#include <optional>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The decoder keys (DecoderCore.hpp) without "head_dim" and the biases, "num_key_value_heads"
// required, then "num_nextn_predict_layers".
struct MiMoConfiguration : DecoderCore {
  static constexpr DecoderCoreKeys kKeys{.kvHeadsRequired = true, .maxPositionEmbeddings = DecoderCoreKeys::Use::defaulted};
  MiMoConfiguration() : DecoderCore{.maxPositionEmbeddings = 32768, .tieWordEmbeddings = false} {}
  int64_t numNextnPredictLayers = 2;
  static MiMoConfiguration decode(const ConfigReader& r);
  // The thirteen keys in order, "rope_scaling" only when present.
  Json encode() const;
};

class MiMoModel : public DecoderModel {
 public:
  explicit MiMoModel(const MiMoConfiguration& c);
  std::string typeName() const override { return "MiMoModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  MiMoConfiguration configuration;
};

}  // namespace parlance
