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

namespace parlance {

struct Olmo3Configuration {
  int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t maxPositionEmbeddings = 0, slidingWindow = 0;
  int64_t kvHeads = 0;  // num_attention_heads when absent
  float ropeTheta = 10000.0f;
  bool attentionBias = false;
  std::vector<std::string> layerTypes;  // "full_attention" or (anything else) sliding; derived when absent
  std::optional<RoPEScaling> ropeScaling;
  bool tieWordEmbeddings = false;
  int64_t headDim() const { return headDimensions.value_or(hiddenSize / attentionHeads); }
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
