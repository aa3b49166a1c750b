#include "Parlance/Models/GLM4.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

GLM4Configuration GLM4Configuration::decode(const ConfigReader& r) {
  GLM4Configuration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.attentionBias = r.get<bool>("attention_bias");
  c.headDim = r.get<int64_t>("head_dim");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  const int64_t headDim = c.headDim > 0 ? c.headDim : headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  rotarySpan(r, c.partialRotaryFactor, headDim);
  return c;
}

Json GLM4Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("attention_bias", attentionBias)
      .add("head_dim", headDim)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("model_type", modelType)
      .json();
}

namespace {

DecoderRecipe recipeOf(const GLM4Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.headDimensions(), c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = c.attentionBias;
  r.attention.rope->dims = c.rotaryDims();
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  r.mlp.fusedGateUp = true;
  r.layout.residual = ResidualLayout::sandwich;
  r.layout.names.postAttentionNorm = "post_self_attn_layernorm";
  r.layout.names.preFeedForwardNorm = "post_attention_layernorm";
  r.layout.names.postFeedForwardNorm = "post_mlp_layernorm";
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

GLM4Model::GLM4Model(const GLM4Configuration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap GLM4Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
