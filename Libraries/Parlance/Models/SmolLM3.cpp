#include "Parlance/Models/SmolLM3.hpp"

#include <algorithm>

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

SmolLM3Configuration SmolLM3Configuration::decode(const ConfigReader& r) {
  SmolLM3Configuration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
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
  c.noRopeLayerInterval = r.get<int64_t>("no_rope_layer_interval", c.noRopeLayerInterval);
  if (auto list = r.optional<std::vector<int64_t>>("no_rope_layers")) {
    c.noRopeLayers = std::move(*list);
  } else {
    if (c.hiddenLayers > 0) r.checkRange("no_rope_layer_interval", c.noRopeLayerInterval, 1, INT64_MAX);
    for (int64_t i = 0; i < std::min(c.hiddenLayers, kMaxLayers); ++i) c.noRopeLayers.push_back((i + 1) % c.noRopeLayerInterval == 0 ? 0 : 1);
  }
  const int64_t headDim = headDimOf(r, c.headDimensions, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  return c;
}

Json SmolLM3Configuration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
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
      .add("no_rope_layer_interval", noRopeLayerInterval)
      .add("no_rope_layers", noRopeLayers)
      .json();
}

namespace {

DecoderRecipe recipeOf(const SmolLM3Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.rope->traditional = c.ropeTraditional;
  r.mlp.bias = c.mlpBias;
  r.attentionFor = [attention = r.attention, noRope = c.noRopeLayers](int layer) {
    AttentionSpec a = attention;
    if (static_cast<size_t>(layer) < noRope.size() && noRope[static_cast<size_t>(layer)] == 0) a.rope.reset();
    return a;
  };
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap SmolLM3Model::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
