#include "Parlance/Models/Granite.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

GraniteConfiguration GraniteConfiguration::decode(const ConfigReader& r) {
  GraniteConfiguration c;
  c.decodeSizes(r);
  c.logitsScaling = r.get<float>("logits_scaling");
  c.attentionMultiplier = r.get<float>("attention_multiplier");
  c.embeddingMultiplier = r.get<float>("embedding_multiplier");
  c.residualMultiplier = r.get<float>("residual_multiplier");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.attentionBias = r.get<bool>("attention_bias");
  c.mlpBias = r.get<bool>("mlp_bias");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  c.checkSizes(r);
  return c;
}

Json GraniteConfiguration::encode() const {
  ConfigWriter w;
  return encodeSizes(w)
      .add("logits_scaling", logitsScaling)
      .add("attention_multiplier", attentionMultiplier)
      .add("embedding_multiplier", embeddingMultiplier)
      .add("residual_multiplier", residualMultiplier)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("num_key_value_heads", kvHeads)
      .add("attention_bias", attentionBias)
      .add("mlp_bias", mlpBias)
      .add("rope_theta", ropeTheta)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const GraniteConfiguration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.scale = c.attentionMultiplier;
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.mlp.bias = c.mlpBias;
  r.embeddingTransform = [m = c.embeddingMultiplier](const mlx::Array& h) { return mlx::multiply(h, mlx::Array(m)); };
  r.layout.residualScale = c.residualMultiplier;
  r.logitScale = 1.0f / c.logitsScaling;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

GraniteModel::GraniteModel(const GraniteConfiguration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap GraniteModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
