#pragma once
// Ernie45 ("ernie4_5"): the Llama layout with every one of its twelve keys required ("head_dim"
// included), one "use_bias" for all seven projections, and an interleaved (traditional) rotation
// without scaling. Tensors load under their own names; a tied checkpoint's head is dropped.

#include <cstdint>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct Ernie45Configuration {
  int64_t hiddenSize = 0, intermediateSize = 0, maxPositionEmbeddings = 0, numAttentionHeads = 0, numKeyValueHeads = 0;
  int64_t headDim = 0, numHiddenLayers = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  float ropeTheta = 0;
  bool useBias = false, tieWordEmbeddings = false;
  static Ernie45Configuration decode(const ConfigReader& r);
  // The twelve keys in order.
  Json encode() const;
};

class Ernie45Model : public DecoderModel {
 public:
  explicit Ernie45Model(const Ernie45Configuration& c);
  std::string typeName() const override { return "Ernie45Model"; }
  WeightMap sanitize(WeightMap weights) const override;
  Ernie45Configuration configuration;
};

}  // namespace parlance
