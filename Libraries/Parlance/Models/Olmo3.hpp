#pragma once
// OLMo 3 ("olmo3"): OLMo 2's layers (Olmo2.hpp) interleaving full and sliding-window attention as
// "layer_types" says (by default every fourth layer full). Full layers rotate with "rope_scaling",
// sliding layers with the plain unscaled rotation, a window-limited mask and a rotating cache of
// the window's size; the cache layout ignores the generation parameters. MLPs have no biases.
//
// Tensors: those of OLMo 2 (without MLP biases).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// The opening sizes with "head_dim" (DecoderCore.hpp), then "max_position_embeddings" and
// "sliding_window" (both required), "num_key_value_heads", "rope_theta", "attention_bias",
// "layer_types", "rope_scaling" and "tie_word_embeddings".
struct Olmo3Configuration : DecoderCore {
  static constexpr DecoderCoreKeys kKeys{.headDim = true};
  Olmo3Configuration() : DecoderCore{.tieWordEmbeddings = false} {}
  int64_t slidingWindow = 0;
  std::vector<std::string> layerTypes;  // "full_attention" or (anything else) sliding; derived when absent
  bool isFull(int layer) const { return layerTypes[static_cast<size_t>(layer)] == "full_attention"; }
  static Olmo3Configuration decode(const ConfigReader& reader);
  // The keys it reads (the layer types as derived), the optional ones only when present.
  Json encode() const;
};

class Olmo3Model : public DecoderModel {
 public:
  explicit Olmo3Model(const Olmo3Configuration& c);
  std::string typeName() const override { return "Olmo3Model"; }
  // Drops rotary inverse-frequency tables.
  WeightMap sanitize(WeightMap weights) const override;
  Olmo3Configuration configuration;
};

}  // namespace parlance
