#include "Parlance/Models/OlmoE.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

OlmoEConfiguration OlmoEConfiguration::decode(const ConfigReader& r) {
  OlmoEConfiguration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.headDimensions = r.optional<int64_t>("head_dim");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  c.mlpBias = r.get<bool>("mlp_bias", c.mlpBias);
  c.numExperts = r.get<int64_t>("num_experts");
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.normTopkProb = r.get<bool>("norm_topk_prob", c.normTopkProb);
  c.headDim = headDimOf(r, c.headDimensions, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim, c.vocabularySize});
  checkRouter(r, {.numExperts = c.numExperts, .topK = c.numExpertsPerToken}, "num_experts");
  if (c.maxPositionEmbeddings) r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, INT32_MAX);
  return c;
}

namespace {

DecoderRecipe recipeOf(const OlmoEConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.qkNorm = QKNorm::wholeWidth;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  if (c.maxPositionEmbeddings) r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  MoESpec moe;
  moe.dims = c.hiddenSize;
  moe.hiddenDims = c.intermediateSize;
  moe.router.numExperts = c.numExperts;
  moe.router.topK = c.numExpertsPerToken;
  moe.router.normTopK = c.normTopkProb;
  moe.expertBias = c.mlpBias;
  r.moe = moe;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

OlmoEModel::OlmoEModel(const OlmoEConfiguration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap OlmoEModel::sanitize(WeightMap weights) const {
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l)
    stackExperts(weights, "model.layers." + std::to_string(l) + ".mlp", configuration.numExperts,
                 {"up_proj", "down_proj", "gate_proj"});
  return weights;
}

}  // namespace parlance
