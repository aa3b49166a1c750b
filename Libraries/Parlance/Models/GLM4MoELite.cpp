#include "Parlance/Models/GLM4MoELite.hpp"

#include "Parlance/Blocks/LatentAttention.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

namespace {

RouterSpec routerOf(const GLM4MoELiteConfiguration& c) {
  return groupedRouter(c.nRoutedExperts.value_or(0), c.numExpertsPerTok, RouterScore::sigmoid, c.normTopkProb, c.nGroup,
                       c.topkGroup, c.routedScalingFactor);
}

}  // namespace

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const ConfigReader& r) {
  GLM4MoELiteConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.nSharedExperts = r.optional<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.get<float>("routed_scaling_factor");
  c.kvLoraRank = r.get<int64_t>("kv_lora_rank");
  c.qLoraRank = r.optional<int64_t>("q_lora_rank");
  c.qkRopeHeadDim = r.get<int64_t>("qk_rope_head_dim");
  c.qkNopeHeadDim = r.get<int64_t>("qk_nope_head_dim");
  c.vHeadDim = r.get<int64_t>("v_head_dim");
  c.topkMethod = r.get<std::string>("topk_method", c.topkMethod);
  c.scoringFunc = r.get<std::string>("scoring_func", c.scoringFunc);
  c.normTopkProb = r.get<bool>("norm_topk_prob");
  c.nGroup = r.get<int64_t>("n_group");
  c.topkGroup = r.get<int64_t>("topk_group");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.moeLayerFreq = r.get<int64_t>("moe_layer_freq", c.moeLayerFreq);
  c.firstKDenseReplace = r.get<int64_t>("first_k_dense_replace");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.ropeTraditional = r.get<bool>("rope_traditional", c.ropeTraditional);
  c.attentionBias = r.get<bool>("attention_bias");
  c.attentionDropout = r.get<float>("attention_dropout", c.attentionDropout);
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.numNextnPredictLayers = r.get<int64_t>("num_nextn_predict_layers", c.numNextnPredictLayers);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, 1, 1, c.vocabularySize});
  r.checkRange("num_key_value_heads", c.kvHeads, 1, kMaxWidth);
  for (const auto& [key, value] : {std::pair{"kv_lora_rank", c.kvLoraRank}, std::pair{"v_head_dim", c.vHeadDim},
                                   std::pair{"qk_nope_head_dim", c.qkNopeHeadDim}})
    r.checkRange(key, value, 1, kMaxWidth);
  if (c.qLoraRank) r.checkRange("q_lora_rank", *c.qLoraRank, 1, kMaxWidth);
  r.checkRange("qk_rope_head_dim", c.qkRopeHeadDim, 2, kMaxWidth);
  if (c.qkRopeHeadDim % 2 != 0) r.invalid("qk_rope_head_dim", "must be even");
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  r.checkRange("num_nextn_predict_layers", c.numNextnPredictLayers, 0, kMaxLayers);
  if (c.nRoutedExperts) {
    r.checkRange("moe_layer_freq", c.moeLayerFreq, 1, kMaxLayers);
    bool routes = false;
    for (int i = 0; i < c.hiddenLayers && !routes; ++i) routes = c.sparse(i);
    if (routes) {
      if (c.topkMethod != "noaux_tc") r.invalid("topk_method", "must be \"noaux_tc\"");
      checkRouter(r, routerOf(c), "n_routed_experts");
      r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
      if (c.nSharedExperts) r.checkRange("n_shared_experts", *c.nSharedExperts, INT64_MIN, kMaxWidth / c.moeIntermediateSize);
    }
  }
  return c;
}

Json GLM4MoELiteConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("n_shared_experts", nSharedExperts)
      .add("n_routed_experts", nRoutedExperts)
      .add("routed_scaling_factor", routedScalingFactor)
      .add("kv_lora_rank", kvLoraRank)
      .add("q_lora_rank", qLoraRank)
      .add("qk_rope_head_dim", qkRopeHeadDim)
      .add("qk_nope_head_dim", qkNopeHeadDim)
      .add("v_head_dim", vHeadDim)
      .add("topk_method", topkMethod)
      .add("scoring_func", scoringFunc)
      .add("norm_topk_prob", normTopkProb)
      .add("n_group", nGroup)
      .add("topk_group", topkGroup)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("moe_layer_freq", moeLayerFreq)
      .add("first_k_dense_replace", firstKDenseReplace)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_theta", ropeTheta)
      .add("rope_scaling", ropeScaling)
      .add("rope_traditional", ropeTraditional)
      .add("attention_bias", attentionBias)
      .add("attention_dropout", attentionDropout)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("num_nextn_predict_layers", numNextnPredictLayers)
      .json();
}

bool GLM4MoELiteConfiguration::sparse(int layer) const {
  return nRoutedExperts && layer >= firstKDenseReplace && moeLayerFreq > 0 && layer % moeLayerFreq == 0;
}

namespace {

DecoderRecipe recipeOf(const GLM4MoELiteConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.vHeadDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  if (c.nRoutedExperts) {
    r.moe = correctedMoE(c.hiddenSize, c.moeIntermediateSize, routerOf(c), r.mlp, c.nSharedExperts);
    r.sparseLayer = [c](int i) { return c.sparse(i); };
  }
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const GLM4MoELiteConfiguration& c, const DecoderRecipe& r) {
  LatentAttentionSpec a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.attentionHeads;
  a.qLoraRank = c.qLoraRank;
  a.kvLoraRank = c.kvLoraRank;
  a.qkNopeHeadDim = c.qkNopeHeadDim;
  a.qkRopeHeadDim = c.qkRopeHeadDim;
  a.vHeadDim = c.vHeadDim;
  a.latentNormEps = c.rmsNormEps;
  a.bias = c.attentionBias;
  a.absorbed = true;
  a.rope.dims = static_cast<int>(c.qkRopeHeadDim);
  a.rope.base = c.ropeTheta;
  a.rope.traditional = c.ropeTraditional;
  a.rope.scaling = c.ropeScaling;  // "deepseek_yarn" is one of initializeRope's YaRN names
  a.rope.maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  return latentAttentionLayers(r, a);
}

}  // namespace

GLM4MoELiteModel::GLM4MoELiteModel(const GLM4MoELiteConfiguration& c)
    : DecoderModel(recipeOf(c), layersOf(c, recipeOf(c))), configuration(c) {}

WeightMap GLM4MoELiteModel::sanitize(WeightMap weights) const {
  const auto& c = configuration;
  for (int64_t l = 0; l < c.hiddenLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    if (c.nRoutedExperts) stackExperts(weights, p + ".mlp", *c.nRoutedExperts, {"gate_proj", "down_proj", "up_proj"});
    splitLatentProjection(weights, p + ".self_attn", c.attentionHeads, c.qkNopeHeadDim, c.vHeadDim, c.kvLoraRank);
  }
  if (c.numNextnPredictLayers > 0) dropLayersFrom(weights, c.hiddenLayers, "model.layers.", c.hiddenLayers + c.numNextnPredictLayers);
  return weights;
}

}  // namespace parlance
