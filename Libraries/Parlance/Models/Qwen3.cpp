#include "Parlance/Models/Qwen3.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Qwen3Configuration Qwen3Configuration::decode(const ConfigReader& r) {
  Qwen3Configuration c;
  c.decodeSizes(r);
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.headDimensions = r.get<int64_t>("head_dim");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", *c.maxPositionEmbeddings);
  c.checkSizes(r);
  return c;
}

Json Qwen3Configuration::encode() const {
  ConfigWriter w;
  return encodeSizes(w)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("head_dim", headDimensions)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Qwen3Configuration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope->positionScale = linearRopeScale(c.ropeScaling);
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Qwen3Model::Qwen3Model(const Qwen3Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap Qwen3Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
