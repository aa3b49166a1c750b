#include "Parlance/Models/Apertus.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

ApertusConfiguration ApertusConfiguration::decode(const ConfigReader& r) {
  ApertusConfiguration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabSize = r.get<int64_t>("vocab_size");
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads", c.numAttentionHeads);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  checkLlamaRopeScaling(r, c.ropeScaling);
  checkDecoderSizes(r, {c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads,
                        headDimOf(r, std::nullopt, c.hiddenSize, c.numAttentionHeads), c.vocabSize});
  return c;
}

Json ApertusConfiguration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("num_hidden_layers", numHiddenLayers)
      .add("num_attention_heads", numAttentionHeads)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabSize)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .json();
}

namespace {

DecoderRecipe recipeOf(const ApertusConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                                    c.numKeyValueHeads, c.hiddenSize / c.numAttentionHeads, c.vocabSize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  if (c.maxPositionEmbeddings) r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.mlp.gated = false;
  r.mlp.activation = Activation::xielu;
  r.layout.names.inputNorm = "attention_layernorm";
  r.layout.names.postAttentionNorm = "feedforward_layernorm";
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

ApertusModel::ApertusModel(const ApertusConfiguration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap ApertusModel::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
