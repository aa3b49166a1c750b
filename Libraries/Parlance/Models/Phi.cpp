#include "Parlance/Models/Phi.hpp"

#include <cmath>

namespace parlance {

int PhiConfiguration::ropeDims() const {
  return static_cast<int>(partialRotaryFactor * static_cast<float>(headDim()));
}

PhiConfiguration PhiConfiguration::decode(const ConfigReader& r) {
  PhiConfiguration c;
  c.maxPositionalEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.layerNormEps = r.get<float>("layer_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  if (c.hiddenSize % c.attentionHeads != 0) r.invalid("hidden_size", "hidden_size must be divisible by num_heads");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  const float dims = c.partialRotaryFactor * static_cast<float>(headDim);
  if (!std::isfinite(dims) || dims < 0 || dims > static_cast<float>(headDim) || c.ropeDims() % 2 != 0)
    r.invalid("partial_rotary_factor", "must turn an even number of channels from 0 to head_dim");
  return c;
}

Json PhiConfiguration::encode() const {
  return ConfigWriter()
      .add("max_position_embeddings", maxPositionalEmbeddings)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("num_attention_heads", attentionHeads)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_key_value_heads", kvHeads)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("intermediate_size", intermediateSize)
      .add("layer_norm_eps", layerNormEps)
      .add("rope_theta", ropeTheta)
      .json();
}

namespace {

DecoderRecipe recipeOf(const PhiConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                    c.vocabularySize},
                                   c.layerNormEps, c.ropeTheta);
  r.norm = {NormKind::layer, c.layerNormEps, true};
  r.layout.residual = ResidualLayout::parallel;
  r.names.norm = "final_layernorm";
  r.attention.qkvBias = r.attention.outputBias = true;
  r.attention.names.o = "dense";
  r.attention.float32Queries = true;
  if (c.ropeDims() > 0) r.attention.rope->dims = c.ropeDims();
  else r.attention.rope.reset();
  r.mlp = {.dims = c.hiddenSize, .hiddenDims = c.intermediateSize, .activation = Activation::geluApprox, .gated = false,
           .bias = true, .names = {.up = "fc1", .down = "fc2"}};
  r.headBias = true;
  return r;
}

}  // namespace

PhiModel::PhiModel(const PhiConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

}  // namespace parlance
