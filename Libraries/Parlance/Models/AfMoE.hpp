#pragma once
// AfMoE ("afmoe"): the layer list comes from "layer_types": "sliding_attention" layers rotate
// queries and keys and attend within sliding_window, every other layer attends globally without
// any position encoding. Attention has per-head q/k norms and a sigmoid gate "self_attn.gate_proj"
// of the layer input on its output. Each layer wraps both sublayers in a pre- and a post-norm
// ("input_layernorm"/"post_attention_layernorm", "pre_mlp_layernorm"/"post_mlp_layernorm"). The
// first num_dense_layers layers keep a dense gated MLP; the others route over "mlp.experts" with
// the router "mlp.router.gate" (sigmoid or softmax scores, the block's "mlp.expert_bias" steering
// the choice only, group-limited when n_group > 1, renormalised with route_norm, scaled by
// route_scale) beside optional "mlp.shared_experts". With mup_enabled the embeddings are scaled by
// sqrt(hidden_size). Masks of each kind come from the first layer of that kind. sanitize() drops
// rotary tables and a tied head, and stacks per-expert tensors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace parlance {

struct AfMoEConfiguration {
  std::string modelType = "afmoe";
  int64_t vocabularySize = 200192, hiddenSize = 2048, intermediateSize = 6144, moeIntermediateSize = 1024;
  int64_t hiddenLayers = 32, attentionHeads = 32, kvHeads = 4, headDim = 64, maxPositionEmbeddings = 131072;
  float rmsNormEps = 1e-5f, ropeTheta = 10000.0f;
  std::optional<RoPEScalingMap> ropeScaling;
  bool tieWordEmbeddings = false;
  int64_t numExperts = 128, numExpertsPerToken = 8, numSharedExperts = 1, numDenseLayers = 2;
  bool routeNorm = true;
  float routeScale = 2.826f;
  std::string scoreFunc = "sigmoid";
  int64_t nGroup = 1, topkGroup = 1;
  std::vector<std::string> layerTypes;
  int64_t slidingWindow = 2048;
  bool mupEnabled = true;

  // The decoder layers, one per "layer_types" entry.
  int layers() const { return static_cast<int>(layerTypes.size()); }
  bool sliding(int layer) const { return layerTypes[static_cast<size_t>(layer)] == "sliding_attention"; }
  static AfMoEConfiguration decode(const ConfigReader& r);
  Json encode() const;
};

class AfMoEModel : public DecoderModel {
 public:
  explicit AfMoEModel(const AfMoEConfiguration& c);
  std::string typeName() const override { return "AfMoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
  AfMoEConfiguration configuration;
};

}  // namespace parlance
