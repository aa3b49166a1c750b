#include "Parlance/Models/Qwen2.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

Qwen2Configuration Qwen2Configuration::decode(const ConfigReader& r) {
  Qwen2Configuration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  return c;
}

Json Qwen2Configuration::encode() const {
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
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Qwen2Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = true;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->positionScale = linearRopeScale(c.ropeScaling);
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Qwen2Model::Qwen2Model(const Qwen2Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap Qwen2Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
