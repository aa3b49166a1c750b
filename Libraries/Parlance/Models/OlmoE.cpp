#include "Parlance/Models/OlmoE.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

OlmoEConfiguration OlmoEConfiguration::decode(const ConfigReader& r) {
  OlmoEConfiguration c;
  c.decodeCore(r, kLlamaCoreKeys);
  c.numExperts = r.get<int64_t>("num_experts");
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.normTopkProb = r.get<bool>("norm_topk_prob", c.normTopkProb);
  c.checkSizes(r);
  checkRouter(r, {.numExperts = c.numExperts, .topK = c.numExpertsPerToken}, "num_experts");
  if (c.maxPositionEmbeddings) r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, INT32_MAX);
  return c;
}

Json OlmoEConfiguration::encode() const {
  ConfigWriter w;
  return encodeCore(w, kLlamaCoreKeys)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("norm_topk_prob", normTopkProb)
      .json();
}

namespace {

DecoderRecipe recipeOf(const OlmoEConfiguration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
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
