#include "Parlance/Models/DeepseekV3.hpp"

#include "Parlance/Blocks/LatentAttention.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

namespace {

RouterSpec routerOf(const DeepseekV3Configuration& c) {
  RouterSpec s;
  s.numExperts = c.nRoutedExperts.value_or(1);
  s.topK = c.numExpertsPerTok.value_or(1);
  s.score = RouterScore::sigmoid;
  // Renormalised and scaled only for k > 1 with norm_topk_prob; otherwise the plain scores.
  s.normTopK = c.numExpertsPerTok && *c.numExpertsPerTok > 1 && c.normTopkProb;
  s.normEps = 1e-20f;
  s.groups = c.nGroup.value_or(1);
  s.topkGroup = c.topkGroup.value_or(1);
  s.routedScaling = s.normTopK ? c.routedScalingFactor : 1.0f;
  return s;
}

}  // namespace

DeepseekV3Configuration DeepseekV3Configuration::decode(const ConfigReader& r) {
  DeepseekV3Configuration c;
  c.vocabSize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads");
  c.nSharedExperts = r.optional<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.get<float>("routed_scaling_factor");
  c.kvLoraRank = r.get<int64_t>("kv_lora_rank");
  c.qLoraRank = r.get<int64_t>("q_lora_rank");
  c.qkRopeHeadDim = r.get<int64_t>("qk_rope_head_dim");
  c.vHeadDim = r.get<int64_t>("v_head_dim");
  c.qkNopeHeadDim = r.get<int64_t>("qk_nope_head_dim");
  c.normTopkProb = r.get<bool>("norm_topk_prob");
  c.nGroup = r.optional<int64_t>("n_group");
  c.topkGroup = r.optional<int64_t>("topk_group");
  c.numExpertsPerTok = r.optional<int64_t>("num_experts_per_tok");
  c.moeLayerFreq = r.get<int64_t>("moe_layer_freq");
  c.firstKDenseReplace = r.get<int64_t>("first_k_dense_replace");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.attentionBias = r.get<bool>("attention_bias");
  checkDecoderSizes(r, {c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, 1, 1, c.vocabSize});
  r.checkRange("num_key_value_heads", c.numKeyValueHeads, 1, kMaxWidth);
  for (const auto& [key, value] : {std::pair{"kv_lora_rank", c.kvLoraRank}, std::pair{"q_lora_rank", c.qLoraRank},
                                   std::pair{"v_head_dim", c.vHeadDim}, std::pair{"qk_nope_head_dim", c.qkNopeHeadDim}})
    r.checkRange(key, value, 1, kMaxWidth);
  r.checkRange("qk_rope_head_dim", c.qkRopeHeadDim, 2, kMaxWidth);
  if (c.qkRopeHeadDim % 2 != 0) r.invalid("qk_rope_head_dim", "must be even");
  r.checkRange("max_position_embeddings", c.maxPositionEmbeddings, 1, INT32_MAX);
  if (c.nRoutedExperts) {
    checkRouter(r, routerOf(c), "n_routed_experts");
    r.checkRange("moe_layer_freq", c.moeLayerFreq, 1, kMaxLayers);
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    if (c.nSharedExperts) r.checkRange("n_shared_experts", *c.nSharedExperts, 0, kMaxWidth / c.moeIntermediateSize);
  }
  return c;
}

Json DeepseekV3Configuration::encode() const {
  ConfigWriter w;
  return w.add("vocab_size", vocabSize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("num_hidden_layers", numHiddenLayers)
      .add("num_attention_heads", numAttentionHeads)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("n_shared_experts", nSharedExperts)
      .add("n_routed_experts", nRoutedExperts)
      .add("routed_scaling_factor", routedScalingFactor)
      .add("kv_lora_rank", kvLoraRank)
      .add("q_lora_rank", qLoraRank)
      .add("qk_rope_head_dim", qkRopeHeadDim)
      .add("v_head_dim", vHeadDim)
      .add("qk_nope_head_dim", qkNopeHeadDim)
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
      .add("attention_bias", attentionBias)
      .json();
}

bool DeepseekV3Configuration::sparse(int layer) const {
  return nRoutedExperts && layer >= firstKDenseReplace && layer % moeLayerFreq == 0;
}

namespace {

DecoderRecipe recipeOf(const DeepseekV3Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                                    c.numKeyValueHeads, c.vHeadDim, c.vocabSize},
                                   c.rmsNormEps, c.ropeTheta);
  if (c.nRoutedExperts) {
    MoESpec moe = correctedMoE(c.hiddenSize, c.moeIntermediateSize, routerOf(c), r.mlp, c.nSharedExperts);
    moe.activation = Activation::clippedSilu;
    r.moe = moe;
    r.sparseLayer = [c](int i) { return c.sparse(i); };
  }
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const DeepseekV3Configuration& c, const DecoderRecipe& r) {
  LatentAttentionSpec a;
  a.hiddenSize = c.hiddenSize;
  a.heads = c.numAttentionHeads;
  a.qLoraRank = c.qLoraRank;
  a.kvLoraRank = c.kvLoraRank;
  a.qkNopeHeadDim = c.qkNopeHeadDim;
  a.qkRopeHeadDim = c.qkRopeHeadDim;
  a.vHeadDim = c.vHeadDim;
  a.bias = c.attentionBias;
  a.rope.dims = static_cast<int>(c.qkRopeHeadDim);
  a.rope.base = c.ropeTheta;
  a.rope.traditional = true;
  a.rope.scaling = c.ropeScaling;
  a.rope.maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
  a.scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  return latentAttentionLayers(r, a);
}

}  // namespace

DeepseekV3Model::DeepseekV3Model(const DeepseekV3Configuration& c)
    : DecoderModel(recipeOf(c), layersOf(c, recipeOf(c))), configuration(c) {}

WeightMap DeepseekV3Model::sanitize(WeightMap weights) const {
  dequantizeBlockScaled(weights);
  for (int64_t l = 0; l < configuration.numHiddenLayers; ++l)
    stackExperts(weights, "model.layers." + std::to_string(l) + ".mlp", configuration.nRoutedExperts.value_or(1),
                 {"gate_proj", "down_proj", "up_proj"});
  dropLayersFrom(weights, configuration.numHiddenLayers);
  dropKeysContaining(weights, "rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
