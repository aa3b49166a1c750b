#include "Parlance/Models/Granite.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

GraniteConfiguration GraniteConfiguration::decode(const ConfigReader& r) {
  GraniteConfiguration c;
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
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
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads), c.vocabularySize});
  if (c.logitsScaling == 0.0f) r.invalid("logits_scaling", "must not be 0");
  return c;
}

Json GraniteConfiguration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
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
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.hiddenSize / c.attentionHeads, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.scale = c.attentionMultiplier;
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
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
