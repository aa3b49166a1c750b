#include "Parlance/Models/MiMo.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

MiMoConfiguration MiMoConfiguration::decode(const ConfigReader& r) {
  MiMoConfiguration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.numNextnPredictLayers = r.get<int64_t>("num_nextn_predict_layers", c.numNextnPredictLayers);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads), c.vocabularySize});
  return c;
}

Json MiMoConfiguration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("rope_traditional", ropeTraditional)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("num_nextn_predict_layers", numNextnPredictLayers)
      .json();
}

namespace {

DecoderRecipe recipeOf(const MiMoConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.hiddenSize / c.attentionHeads, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = true;
  r.attention.rope->traditional = c.ropeTraditional;
  r.attention.rope->scaling = c.ropeScaling;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

MiMoModel::MiMoModel(const MiMoConfiguration& c) : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap MiMoModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  eraseKeys(weights, [](const std::string& key) { return key.starts_with("model.mtp_layers."); });
  return weights;
}

}  // namespace parlance
