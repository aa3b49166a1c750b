#pragma once
// GraniteMoeHybrid ("granitemoehybrid"): "layer_types" picks a Mamba2 mixer ("mamba", gate before
// a whole-width RMS norm, run unmasked) or attention ("self_attn", scores scaled by
// attention_multiplier, rotary unless "position_embedding_type" is "nope") for each layer; then
// routed experts ("block_sparse_moe": "router.layer", "switch_mlp", top k logits then softmax)
// plus an always-on "shared_mlp", or a dense gated "mlp". The embeddings are multiplied by
// embedding_multiplier, both residual branches by residual_multiplier, and the logits divided by
// logits_scaling.
//
// Caches: MambaCache per "mamba" layer, KVCacheSimple per attention layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Decoder.hpp"
#include "Parlance/Blocks/Mamba2.hpp"

namespace parlance {

struct GraniteMoeHybridConfiguration {
  std::string modelType = "granitemoehybrid";
  int64_t vocabularySize = 0, hiddenSize = 0, intermediateSize = 0, hiddenLayers = 0, maxPositionEmbeddings = 0,
          attentionHeads = 0, kvHeads = 0;
  bool attentionBias = false;
  float embeddingMultiplier = 1, attentionMultiplier = 1, logitsScaling = 1, residualMultiplier = 1;
  std::vector<std::string> layerTypes;
  float rmsNormEps = 0, ropeTheta = 0;
  std::optional<int64_t> numLocalExperts, numExpertsPerToken, sharedIntermediateSize, mambaHeads, mambaHeadDim;
  std::optional<bool> mambaProjBias;
  std::optional<int64_t> mambaStateDim, mambaConvKernel, mambaGroups;
  std::optional<bool> mambaConvBias;
  bool mlpBias = false;
  std::string positionEmbeddingType = "rope";
  bool tieWordEmbeddings = true;
  std::optional<std::vector<float>> timeStepLimit;

  static GraniteMoeHybridConfiguration decode(const ConfigReader& reader);
  Json encode() const;
  bool useMoE() const { return numLocalExperts.value_or(0) > 0; }
};

// "router" holds the router linear under "layer".
class GraniteMoeHybridTopKGating : public mlx::nn::Module {
 public:
  GraniteMoeHybridTopKGating(int64_t hiddenSize, int64_t experts);
  std::string typeName() const override { return "GraniteMoeHybridTopKGating"; }
  std::shared_ptr<mlx::nn::Linear> layer;
};

class GraniteMoeHybridMoE : public SparseMoE {
 public:
  explicit GraniteMoeHybridMoE(const MoESpec& spec);
  std::string typeName() const override { return "GraniteMoeHybridMoE"; }
  mlx::Array routerLogits(const mlx::Array& x) const override;
  std::shared_ptr<GraniteMoeHybridTopKGating> router;
};

// Pre-norm layer with both branches scaled by the residual multiplier; with experts, the
// "shared_mlp" output joins theirs.
class GraniteMoeHybridLayer : public DecoderLayer {
 public:
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, const DecoderRecipe& recipe, int layer);
  std::string typeName() const override { return "GraniteMoeHybridLayer"; }
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;
  std::shared_ptr<MLP> sharedMLP;
  float residualMultiplier;
};

class GraniteMoeHybridModel : public DecoderModel {
 public:
  // Throws DecodingError for an unknown layer type or missing mixer or expert sizes.
  explicit GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& c);
  std::string typeName() const override { return "GraniteMoeHybridModel"; }
  using DecoderModel::operator();
  mlx::Array operator()(const mlx::Array& tokens, KVCacheList* cache) override;
  // Drops a tied head, transposes raw convolutions, splits fused input_linear tensors.
  WeightMap sanitize(WeightMap weights) const override;
  GraniteMoeHybridConfiguration configuration;
};

}  // namespace parlance
