#include "Parlance/Models/NanoChat.hpp"

#include <cmath>

#include "MLX/Fast.hpp"

namespace parlance {

NanoChatConfiguration NanoChatConfiguration::decode(const ConfigReader& r) {
  NanoChatConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.rmsNormEps = r.get<float>("rms_norm_eps", c.rmsNormEps);
  c.logitsSoftcap = r.get<float>("logits_softcap", c.logitsSoftcap);
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r,
                    {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  if (headDim % 2 != 0) r.invalid("num_attention_heads", "hidden_size / num_attention_heads must be even");
  return c;
}

Json NanoChatConfiguration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("vocab_size", vocabularySize)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("intermediate_size", intermediateSize)
      .add("rope_theta", ropeTheta)
      .add("rms_norm_eps", rmsNormEps)
      .add("logits_softcap", logitsSoftcap)
      .json();
}

namespace {

// Period of pair j: -(rope_theta^(j / (head_dim / 2))), so the rotation turns
// the other way.
std::vector<float> reversedPeriods(float theta, int64_t headDim) {
  const int64_t half = headDim / 2;
  const auto c = static_cast<float>(std::log(static_cast<double>(theta)) / static_cast<double>(half));
  std::vector<float> out;
  for (int64_t j = 0; j < half; ++j) out.push_back(-std::exp(static_cast<float>(j) * c));
  return out;
}

DecoderRecipe recipeOf(const NanoChatConfiguration& c) {
  DecoderRecipe r = standardRecipe(
      {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(), c.vocabularySize},
      c.rmsNormEps, c.ropeTheta);
  r.norm = {NormKind::plainRms, c.rmsNormEps};
  r.names = {.body = "transformer", .embed = "wte", .layers = "h"};
  r.layout.names.attention = "attn";
  r.attention.names = {.q = "c_q", .k = "c_k", .v = "c_v", .o = "c_proj"};
  r.attention.rope->layer = ropeWithPeriods(static_cast<int>(c.headDim()), reversedPeriods(c.ropeTheta, c.headDim()));
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.qkNorm = QKNorm::plainAfterRope;
  r.mlp = {.dims = c.hiddenSize,
           .hiddenDims = c.intermediateSize,
           .activation = Activation::reluSquared,
           .gated = false,
           .names = {.up = "c_fc", .down = "c_proj"}};
  r.embeddingTransform = [eps = c.rmsNormEps](const mlx::Array& h) { return mlx::fast::rmsNorm(h, std::nullopt, eps); };
  if (c.logitsSoftcap > 0) r.logitSoftcap = c.logitsSoftcap;
  return r;
}

}  // namespace

NanoChatModel::NanoChatModel(const NanoChatConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

}  // namespace parlance
