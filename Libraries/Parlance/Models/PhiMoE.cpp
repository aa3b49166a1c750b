#include "Parlance/Models/PhiMoE.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

namespace {

std::optional<std::vector<float>> factorList(const std::optional<RoPEScalingMap>& scaling, const char* key) {
  if (!scaling) return std::nullopt;
  auto it = scaling->find(key);
  if (it == scaling->end()) return std::nullopt;
  return it->second.asFloats();
}

std::optional<float> factor(const std::optional<RoPEScalingMap>& scaling, const char* key) {
  if (!scaling) return std::nullopt;
  auto it = scaling->find(key);
  if (it == scaling->end()) return std::nullopt;
  return it->second.asFloat();
}

// The long factors, one per channel pair: a single factor applies to every pair.
std::vector<float> longFactors(const PhiMoEConfiguration& c) {
  std::vector<float> f = factorList(c.ropeScaling, "long_factor").value_or(std::vector<float>{1.0f});
  const size_t pairs = static_cast<size_t>(c.headDim() / 2);
  if (f.size() == 1) f.assign(pairs, f[0]);
  return f;
}

}  // namespace

PhiMoEConfiguration PhiMoEConfiguration::decode(const ConfigReader& r) {
  PhiMoEConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.get<int64_t>("original_max_position_embeddings");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.numLocalExperts = r.get<int64_t>("num_local_experts");
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.ropeTheta = r.get<float>("rope_theta");
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  if (headDim % 2 != 0) r.invalid("num_attention_heads", "must leave an even head width for the rotation");
  checkRouter(r, {.numExperts = c.numLocalExperts, .topK = c.numExpertsPerToken}, "num_local_experts");
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  r.checkRange("original_max_position_embeddings", c.originalMaxPositionEmbeddings, 1, INT32_MAX);
  if (longFactors(c).size() != static_cast<size_t>(headDim / 2))
    r.invalid("rope_scaling", "long_factor must hold one factor or one per channel pair");
  return c;
}

Json PhiMoEConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("original_max_position_embeddings", originalMaxPositionEmbeddings)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_scaling", ropeScaling)
      .add("num_local_experts", numLocalExperts)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("rope_theta", ropeTheta)
      .json();
}

namespace {

DecoderRecipe recipeOf(const PhiMoEConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.norm = {NormKind::layer, c.rmsNormEps, true};
  r.attention.qkvBias = r.attention.outputBias = true;
  r.attention.rope->layer = std::make_shared<SuScaledRoPE>(
      static_cast<int>(c.headDim()), c.ropeTheta, static_cast<int>(c.maxPositionEmbeddings),
      static_cast<int>(c.originalMaxPositionEmbeddings), factorList(c.ropeScaling, "short_factor").value_or(std::vector<float>{1.0f}),
      longFactors(c), factor(c.ropeScaling, "short_mscale"), factor(c.ropeScaling, "long_mscale"));
  // The softmax over the k best logits equals the softmax over all, renormalised over those k.
  MoESpec moe;
  moe.dims = c.hiddenSize;
  moe.hiddenDims = c.intermediateSize;
  moe.router.numExperts = c.numLocalExperts;
  moe.router.topK = c.numExpertsPerToken;
  r.moe = moe;
  r.layout.names.mlp = "block_sparse_moe";
  r.headBias = true;
  return r;
}

}  // namespace

PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap PhiMoEModel::sanitize(WeightMap weights) const {
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".block_sparse_moe";
    stackRenamedExperts(weights, p, configuration.numLocalExperts, {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
  }
  return weights;
}

}  // namespace parlance
