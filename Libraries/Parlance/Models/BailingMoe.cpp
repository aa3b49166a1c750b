#include "Parlance/Models/BailingMoe.hpp"

namespace parlance {

namespace {

RouterSpec routerOf(const BailingMoeConfiguration& c) {
  RouterSpec s;
  s.numExperts = c.numExperts;
  s.topK = c.numExpertsPerToken;
  s.score = RouterScore::sigmoid;
  s.normTopK = c.numExpertsPerToken >= 2 && c.normTopkProb;
  s.normEps = 1e-20f;
  // A single group limits nothing, whatever topk_group says.
  s.groups = c.nGroup > 1 ? c.nGroup : 1;
  s.topkGroup = c.nGroup > 1 ? c.topkGroup : 1;
  s.routedScaling = c.routedScalingFactor;
  return s;
}

int rotaryDims(const BailingMoeConfiguration& c) {
  return static_cast<int>(c.partialRotaryFactor * static_cast<float>(c.headDim()));
}

}  // namespace

BailingMoeConfiguration BailingMoeConfiguration::decode(const ConfigReader& r) {
  BailingMoeConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.numExperts = r.get<int64_t>("num_experts");
  c.numSharedExperts = r.get<int64_t>("num_shared_experts");
  c.normTopkProb = r.get<bool>("norm_topk_prob");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.ropeTheta = r.get<float>("rope_theta");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.firstKDenseReplace = r.get<int64_t>("first_k_dense_replace");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.useBias = r.get<bool>("use_bias");
  c.useQKVBias = r.get<bool>("use_qkv_bias");
  c.useQKNorm = r.get<bool>("use_qk_norm");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor");
  c.moeRouterEnableExpertBias = r.get<bool>("moe_router_enable_expert_bias");
  c.routedScalingFactor = r.get<float>("routed_scaling_factor");
  c.scoreFunction = r.get<std::string>("score_function");
  c.nGroup = r.get<int64_t>("n_group");
  c.topkGroup = r.get<int64_t>("topk_group");
  c.moeSharedExpertIntermediateSize = r.optional<int64_t>("moe_shared_expert_intermediate_size");
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.attentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, headDim, c.vocabularySize});
  rotarySpan(r, c.partialRotaryFactor, headDim);
  if (c.numExperts >= 1) {
    checkRouter(r, routerOf(c), "num_experts");
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    r.checkRange("num_shared_experts", c.numSharedExperts, INT64_MIN, kMaxWidth);
    if (c.moeSharedExpertIntermediateSize) r.checkRange("moe_shared_expert_intermediate_size", *c.moeSharedExpertIntermediateSize, 1, kMaxWidth);
  }
  return c;
}

Json BailingMoeConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("num_experts", numExperts)
      .add("num_shared_experts", numSharedExperts)
      .add("norm_topk_prob", normTopkProb)
      .add("num_attention_heads", attentionHeads)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_key_value_heads", kvHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_theta", ropeTheta)
      .add("vocab_size", vocabularySize)
      .add("first_k_dense_replace", firstKDenseReplace)
      .add("rope_scaling", ropeScaling)
      .add("use_bias", useBias)
      .add("use_qkv_bias", useQKVBias)
      .add("use_qk_norm", useQKNorm)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("partial_rotary_factor", partialRotaryFactor)
      .add("moe_router_enable_expert_bias", moeRouterEnableExpertBias)
      .add("routed_scaling_factor", routedScalingFactor)
      .add("score_function", scoreFunction)
      .add("n_group", nGroup)
      .add("topk_group", topkGroup)
      .add("moe_shared_expert_intermediate_size", moeSharedExpertIntermediateSize)
      .json();
}

namespace {

DecoderRecipe recipeOf(const BailingMoeConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.fusedQKV = true;
  r.attention.qkvBias = c.useQKVBias;
  r.attention.outputBias = c.useBias;
  if (c.useQKNorm) r.attention.qkNormEps = c.rmsNormEps;
  r.attention.names.qkv = "query_key_value";
  r.attention.names.o = "dense";
  r.attention.names.qNorm = "query_layernorm";
  r.attention.names.kNorm = "key_layernorm";
  r.attention.rope->dims = rotaryDims(c);
  r.attention.rope->scaling = c.ropeScaling;
  r.mlp.bias = c.useBias;
  if (c.numExperts >= 1) {
    MoESpec moe;
    moe.dims = c.hiddenSize;
    moe.hiddenDims = c.moeIntermediateSize;
    moe.router = routerOf(c);
    moe.expertBias = c.useBias;
    moe.gateLinearKey = "gate_proj";
    moe.selectionBias = SelectionBias::inGate;
    moe.selectionBiasKey = "expert_bias";
    if (c.numSharedExperts >= 1) {
      moe.sharedExpert = r.mlp;
      moe.sharedExpert->hiddenDims = c.moeSharedExpertIntermediateSize.value_or(c.moeIntermediateSize) * c.numSharedExperts;
    }
    moe.sharedExpertKey = "shared_experts";
    r.moe = moe;
    r.sparseLayer = [first = c.firstKDenseReplace](int i) { return i >= first; };
  }
  r.layout.names.attention = "attention";
  r.names.embed = "word_embeddings";
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

BailingMoeModel::BailingMoeModel(const BailingMoeConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

}  // namespace parlance
