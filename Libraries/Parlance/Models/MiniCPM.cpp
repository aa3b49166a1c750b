#include "Parlance/Models/MiniCPM.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

MiniCPMConfiguration MiniCPMConfiguration::decode(const ConfigReader& r) {
  MiniCPMConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.dimModelBase = r.get<int64_t>("dim_model_base", c.hiddenSize);
  c.scaleDepth = r.get<float>("scale_depth", c.scaleDepth);
  c.scaleEmb = r.get<float>("scale_emb", c.scaleEmb);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads), c.vocabularySize});
  r.checkRange("dim_model_base", c.dimModelBase, 1, kMaxWidth);
  return c;
}

Json MiniCPMConfiguration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("rope_scaling", ropeScaling)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("dim_model_base", dimModelBase)
      .add("scale_depth", scaleDepth)
      .add("scale_emb", scaleEmb)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const MiniCPMConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.hiddenSize / c.attentionHeads, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  if (c.scaleEmb != 1.0f) r.embeddingTransform = [s = c.scaleEmb](const mlx::Array& h) { return mlx::multiply(h, mlx::Array(s)); };
  r.layout.residualScale = c.residualScale();
  r.logitScale = 1.0f / c.logitDivisor();
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap MiniCPMModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
