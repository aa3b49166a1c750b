#include "Parlance/Models/MiniCPM.hpp"

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

MiniCPMConfiguration MiniCPMConfiguration::decode(const ConfigReader& r) {
  MiniCPMConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.decodeSizes(r);
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.dimModelBase = r.get<int64_t>("dim_model_base", c.hiddenSize);
  c.scaleDepth = r.get<float>("scale_depth", c.scaleDepth);
  c.scaleEmb = r.get<float>("scale_emb", c.scaleEmb);
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.checkSizes(r);
  r.checkRange("dim_model_base", c.dimModelBase, 1, kMaxWidth);
  return c;
}

Json MiniCPMConfiguration::encode() const {
  ConfigWriter w;
  w.add("model_type", modelType);
  return encodeSizes(w)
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
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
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
