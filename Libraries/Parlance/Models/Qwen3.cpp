#include "Parlance/Models/Qwen3.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Qwen3Configuration Qwen3Configuration::decode(const ConfigReader& r) {
  Qwen3Configuration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.headDim = r.get<int64_t>("head_dim");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim, c.vocabularySize});
  return c;
}

Json Qwen3Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("head_dim", headDim)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Qwen3Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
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
