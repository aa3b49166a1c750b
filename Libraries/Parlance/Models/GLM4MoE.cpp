#include "Parlance/Models/GLM4MoE.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

namespace {

RouterSpec routerOf(const GLM4MoEConfiguration& c) {
  return groupedRouter(c.nRoutedExperts.value_or(0), c.numExpertsPerTok,
                       c.scoringFunc == "sigmoid" ? RouterScore::sigmoid : RouterScore::softmax, c.normTopkProb, c.nGroup,
                       c.topkGroup, c.routedScalingFactor);
}

}  // namespace

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const ConfigReader& r) {
  GLM4MoEConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.normTopkProb = r.get<bool>("norm_topk_prob");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.nGroup = r.get<int64_t>("n_group");
  c.headDim = r.get<int64_t>("head_dim");
  c.topkGroup = r.get<int64_t>("topk_group");
  c.nSharedExperts = r.optional<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.get<float>("routed_scaling_factor");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.firstKDenseReplace = r.get<int64_t>("first_k_dense_replace");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.useQkNorm = r.get<bool>("use_qk_norm");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  c.attentionBias = r.get<bool>("attention_bias");
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor");
  c.scoringFunc = r.get<std::string>("scoring_func", c.scoringFunc);
  c.topkMethod = r.get<std::string>("topk_method", c.topkMethod);
  const int64_t headDim = c.headDim > 0 ? c.headDim : headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  rotarySpan(r, c.partialRotaryFactor, headDim);
  if (c.nRoutedExperts) {
    if (c.firstKDenseReplace < c.hiddenLayers && c.topkMethod != "noaux_tc") r.invalid("topk_method", "must be \"noaux_tc\"");
    checkRouter(r, routerOf(c), "n_routed_experts");
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    if (c.nSharedExperts) r.checkRange("n_shared_experts", *c.nSharedExperts, INT64_MIN, kMaxWidth / c.moeIntermediateSize);
  }
  return c;
}

Json GLM4MoEConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("norm_topk_prob", normTopkProb)
      .add("num_attention_heads", attentionHeads)
      .add("n_group", nGroup)
      .add("head_dim", headDim)
      .add("topk_group", topkGroup)
      .add("n_shared_experts", nSharedExperts)
      .add("n_routed_experts", nRoutedExperts)
      .add("routed_scaling_factor", routedScalingFactor)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("first_k_dense_replace", firstKDenseReplace)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_key_value_heads", kvHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_theta", ropeTheta)
      .add("rope_scaling", ropeScaling)
      .add("use_qk_norm", useQkNorm)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("attention_bias", attentionBias)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("scoring_func", scoringFunc)
      .add("topk_method", topkMethod)
      .json();
}

namespace {

DecoderRecipe recipeOf(const GLM4MoEConfiguration& c) {
  const int64_t d = c.headDimensions();
  DecoderRecipe r =
      standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, d, c.vocabularySize},
                     c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = c.attentionBias;
  if (c.useQkNorm) r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope->dims = static_cast<int>(c.partialRotaryFactor * static_cast<float>(d));
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  if (c.nRoutedExperts) {
    MoESpec moe = correctedMoE(c.hiddenSize, c.moeIntermediateSize, routerOf(c), r.mlp, c.nSharedExperts);
    r.moe = moe;
    r.sparseLayer = [first = c.firstKDenseReplace](int i) { return i >= first; };
  }
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

GLM4MoEModel::GLM4MoEModel(const GLM4MoEConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap GLM4MoEModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  if (configuration.nRoutedExperts)
    for (int64_t l = 0; l < configuration.hiddenLayers; ++l)
      stackExperts(weights, "model.layers." + std::to_string(l) + ".mlp", *configuration.nRoutedExperts,
                   {"gate_proj", "down_proj", "up_proj"});
  dropLayersFrom(weights, configuration.hiddenLayers);
  return weights;
}

}  // namespace parlance
