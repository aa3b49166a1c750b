#include "Parlance/Models/Olmo2.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Olmo2Configuration Olmo2Configuration::decode(const ConfigReader& r) {
  Olmo2Configuration c;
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
  const int64_t headDim = headDimOf(r, c.headDimensions, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  if (c.maxPositionEmbeddings) r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, INT32_MAX);
  return c;
}

Json Olmo2Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("head_dim", headDimensions)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("attention_bias", attentionBias)
      .add("mlp_bias", mlpBias)
      .json();
}

DecoderRecipe olmoRecipe(const DecoderSizes& sizes, float rmsNormEps, float ropeTheta) {
  DecoderRecipe r = standardRecipe(sizes, rmsNormEps, ropeTheta);
  r.layout.residual = ResidualLayout::postNorm;
  r.attention.qkNormEps = rmsNormEps;
  r.attention.qkNorm = QKNorm::wholeWidth;
  return r;
}

namespace {

DecoderRecipe recipeOf(const Olmo2Configuration& c) {
  DecoderRecipe r = olmoRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                c.vocabularySize},
                               c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  if (c.maxPositionEmbeddings) r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.mlp.bias = c.mlpBias;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Olmo2Model::Olmo2Model(const Olmo2Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap Olmo2Model::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
