#pragma once
// MiniMax ("minimax"): every layer's feed-forward block, under "block_sparse_moe", is a sigmoid
// router "gate" (run in float32) whose choice adds the learned "e_score_correction_bias" while
// the weights stay the unbiased scores, renormalised; the rotation covers the first "rotary_dim"
// channels of each head; optional query and key RMS norms over the whole projections.
// sanitize() dequantizes block-scaled weights ("weight_scale_inv"), stacks the unconverted
// checkpoint's "experts.<e>.w1/w2/w3" as gate_proj, down_proj and up_proj, and drops the head of
// a tied one.

#include <cstdint>
#include <optional>
#include <string>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct MiniMaxConfiguration {
  std::string modelType = "minimax";
  int64_t hiddenSize = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0, maxPositionEmbeddings = 0;
  int64_t numExpertsPerTok = 0, numLocalExperts = 0, sharedIntermediateSize = 0, hiddenLayers = 0;
  float rmsNormEps = 0, ropeTheta = 0;
  int64_t rotaryDim = 0, vocabularySize = 0;
  bool tieWordEmbeddings = false;
  std::string scoringFunc = "sigmoid";  // kept; the router always uses the sigmoid
  std::optional<int64_t> headDim;
  bool useQkNorm = true;

  int64_t resolvedHeadDim = 0;
  // Every key but "head_dim" is required.
  static MiniMaxConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class MiniMaxModel : public DecoderModel {
 public:
  explicit MiniMaxModel(const MiniMaxConfiguration& c);
  std::string typeName() const override { return "MiniMaxModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  MiniMaxConfiguration configuration;
};

}  // namespace parlance
