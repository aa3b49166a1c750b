#include "Parlance/Models/Phi3.hpp"

#include <cmath>

namespace parlance {

int Phi3Configuration::ropeDims() const { return static_cast<int>(partialRotaryFactor * static_cast<float>(headDim())); }

Phi3Configuration Phi3Configuration::decode(const ConfigReader& r) {
  Phi3Configuration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  if (r.has("rope_scaling")) c.ropeScaling = RopeScalingWithFactorArrays::decode(r.object("rope_scaling"));
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor", c.partialRotaryFactor);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.get<int64_t>("original_max_position_embeddings");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r,
                    {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  r.checkRange("original_max_position_embeddings", c.originalMaxPositionEmbeddings, 1, INT32_MAX);
  const float dims = c.partialRotaryFactor * static_cast<float>(headDim);
  if (!std::isfinite(dims) || dims < 2 || dims > static_cast<float>(headDim) || c.ropeDims() % 2 != 0)
    r.invalid("partial_rotary_factor", "must turn an even number of channels from 2 to head_dim");
  return c;
}

Json Phi3Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("original_max_position_embeddings", originalMaxPositionEmbeddings)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Phi3Configuration& c) {
  DecoderRecipe r = standardRecipe(
      {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(), c.vocabularySize},
      c.rmsNormEps, c.ropeTheta);
  r.attention.fusedQKV = true;
  r.attention.rope = factorArraysRope(c.ropeDims(), c.ropeTheta, c.ropeTraditional, c.ropeScaling, c.maxPositionEmbeddings,
                                      c.originalMaxPositionEmbeddings);
  r.mlp.fusedGateUp = true;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Phi3Model::Phi3Model(const Phi3Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

}  // namespace parlance
