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

namespace parlance {

struct SmolLM3Configuration {
  std::string modelType = "smollm3";
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0, kvHeads = 0;  // kvHeads: num_attention_heads when absent
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScaling> ropeScaling;  // kept, unused
  bool tieWordEmbeddings = true;
  bool attentionBias = false, mlpBias = false;
  int64_t noRopeLayerInterval = 4;
  std::vector<int64_t> noRopeLayers;  // per layer, 0: no rotation; derived from the interval when absent
  int64_t headDim() const { return headDimensions.value_or(hiddenSize / attentionHeads); }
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
