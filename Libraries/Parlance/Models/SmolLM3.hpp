#pragma once
// SmolLM3 ("smollm3"): Qwen3's layers (Qwen3.hpp) without query or key norms, with biases on the
// attention and MLP projections as the configuration says, and some layers that rotate nothing:
// those whose "no_rope_layers" entry is 0 (by default every "no_rope_layer_interval"-th layer).
// The rotation never reads "rope_scaling".
//
// Tensors: those of Qwen3 without "q_norm"/"k_norm", plus ".bias" beside the attention
// projections ("attention_bias") and the MLP projections ("mlp_bias").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/DecoderCore.hpp"

namespace parlance {

// "model_type", then Llama's keys (DecoderCore.hpp) and defaults ("rope_scaling" kept, unused),
// then the rotation-free layers.
struct SmolLM3Configuration : DecoderCore {
  std::string modelType = "smollm3";
  int64_t noRopeLayerInterval = 4;
  std::vector<int64_t> noRopeLayers;  // per layer, 0: no rotation; derived from the interval when absent
  static SmolLM3Configuration decode(const ConfigReader& reader);
  // The eighteen keys with the derived "no_rope_layers"; "head_dim", "max_position_embeddings" and
  // "rope_scaling" only when present.
  Json encode() const;
};

class SmolLM3Model : public DecoderModel {
 public:
  explicit SmolLM3Model(const SmolLM3Configuration& c);
  std::string typeName() const override { return "SmolLM3Model"; }
  // Drops rotary inverse-frequency tables and, when tied, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) const override;
  SmolLM3Configuration configuration;
};

}  // namespace parlance
