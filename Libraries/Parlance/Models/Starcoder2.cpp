#include "Parlance/Models/Starcoder2.hpp"

namespace parlance {

Starcoder2Configuration Starcoder2Configuration::decode(const ConfigReader& r) {
  Starcoder2Configuration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.normEpsilon = r.get<float>("norm_epsilon", c.normEpsilon);
  c.normType = r.get<std::string>("norm_type", c.normType);
  c.vocabularySize = r.get<int64_t>("vocab_size", c.vocabularySize);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  return c;
}

Json Starcoder2Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("norm_epsilon", normEpsilon)
      .add("norm_type", normType)
      .add("vocab_size", vocabularySize)
      .add("rope_theta", ropeTheta)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Starcoder2Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                    c.vocabularySize},
                                   c.normEpsilon, c.ropeTheta);
  r.norm = {NormKind::layer, c.normEpsilon, true};
  r.attention.qkvBias = r.attention.outputBias = true;
  r.mlp = {.dims = c.hiddenSize, .hiddenDims = c.intermediateSize, .activation = Activation::gelu, .gated = false, .bias = true,
           .names = {.up = "c_fc", .down = "c_proj"}};
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

}  // namespace parlance
