#include "Parlance/Models/Ernie4_5.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Ernie45Configuration Ernie45Configuration::decode(const ConfigReader& r) {
  Ernie45Configuration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads");
  c.headDim = r.get<int64_t>("head_dim");
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.ropeTheta = r.get<float>("rope_theta");
  c.useBias = r.get<bool>("use_bias");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  checkDecoderSizes(r, {c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads,
                        c.headDim, c.vocabularySize});
  return c;
}

Json Ernie45Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("num_attention_heads", numAttentionHeads)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("head_dim", headDim)
      .add("num_hidden_layers", numHiddenLayers)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("rope_theta", ropeTheta)
      .add("use_bias", useBias)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Ernie45Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                                    c.numKeyValueHeads, c.headDim, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = r.mlp.bias = c.useBias;
  r.attention.rope->traditional = true;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Ernie45Model::Ernie45Model(const Ernie45Configuration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap Ernie45Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
