#include "Parlance/Models/Cohere.hpp"

namespace parlance {

CohereConfiguration CohereConfiguration::decode(const ConfigReader& r) {
  CohereConfiguration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.layerNormEps = r.get<float>("layer_norm_eps");
  c.logitScale = r.get<float>("logit_scale");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads), c.vocabularySize});
  return c;
}

Json CohereConfiguration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("vocab_size", vocabularySize)
      .add("layer_norm_eps", layerNormEps)
      .add("logit_scale", logitScale)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .json();
}

namespace {

DecoderRecipe recipeOf(const CohereConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.hiddenSize / c.attentionHeads, c.vocabularySize},
                                   c.layerNormEps, c.ropeTheta);
  r.norm = {NormKind::layer, c.layerNormEps, true};
  r.attention.rope->traditional = true;
  r.layout.residual = ResidualLayout::parallel;
  r.tieWordEmbeddings = true;
  r.logitScale = c.logitScale;
  return r;
}

}  // namespace

CohereModel::CohereModel(const CohereConfiguration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

}  // namespace parlance
