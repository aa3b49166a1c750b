#include "Parlance/Models/MiMoV2Flash.hpp"

#include <algorithm>

#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

namespace {

// The router of a routed layer ("mlp.gate").
RouterSpec gateOf(const MiMoV2FlashConfiguration& c) {
  if (!c.nRoutedExperts) throw ModelConstructionError("MiMoV2FlashMoEGate requires nRoutedExperts.");
  RouterSpec s = groupedRouter(*c.nRoutedExperts, c.numExpertsPerTok, RouterScore::sigmoid, c.normTopkProb, c.nGroup,
                               c.topkGroup, c.routedScalingFactor.value_or(1.0f));
  s.normEps = 1e-20f;
  return s;
}

// A routed layer's block ("mlp"): its experts, their router and the optional shared experts.
MoESpec moeOf(const MiMoV2FlashConfiguration& c, const MLPSpec& mlp) {
  if (!c.nRoutedExperts) throw ModelConstructionError("MiMoV2FlashMoE requires nRoutedExperts.");
  return correctedMoE(c.hiddenSize, c.moeIntermediateSize, gateOf(c), mlp, c.nSharedExperts);
}

bool routesOverExperts(const MiMoV2FlashConfiguration& c) {
  const auto layers = std::min(c.moeLayerFreq.size(), static_cast<size_t>(std::max<int64_t>(c.hiddenLayers, 0)));
  return std::any_of(c.moeLayerFreq.begin(), c.moeLayerFreq.begin() + static_cast<std::ptrdiff_t>(layers),
                     [](int64_t f) { return f == 1; });
}

}  // namespace

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const ConfigReader& r) {
  MiMoV2FlashConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.hybridLayerPattern = r.get<std::vector<int64_t>>("hybrid_layer_pattern");
  c.moeLayerFreq = r.get<std::vector<int64_t>>("moe_layer_freq");
  c.addSwaAttentionSinkBias = r.get<bool>("add_swa_attention_sink_bias");
  c.addFullAttentionSinkBias = r.get<bool>("add_full_attention_sink_bias");
  c.slidingWindowSize = r.get<int64_t>("sliding_window_size");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.nSharedExperts = r.optional<int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<int64_t>("n_routed_experts");
  c.routedScalingFactor = r.optional<float>("routed_scaling_factor");
  c.topkMethod = r.get<std::string>("topk_method");
  c.scoringFunc = r.get<std::string>("scoring_func");
  c.normTopkProb = r.get<bool>("norm_topk_prob");
  c.nGroup = r.get<int64_t>("n_group");
  c.topkGroup = r.get<int64_t>("topk_group");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.layernormEpsilon = r.get<float>("layernorm_epsilon");
  c.ropeTheta = r.get<float>("rope_theta");
  c.swaRopeTheta = r.get<float>("swa_rope_theta");
  c.swaAttentionHeads = r.get<int64_t>("swa_num_attention_heads");
  c.swaKvHeads = r.get<int64_t>("swa_num_key_value_heads");
  c.headDim = r.get<int64_t>("head_dim");
  c.vHeadDim = r.get<int64_t>("v_head_dim");
  c.swaHeadDim = r.get<int64_t>("swa_head_dim");
  c.swaVHeadDim = r.get<int64_t>("swa_v_head_dim");
  c.partialRotaryFactor = r.get<float>("partial_rotary_factor");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim, c.vocabularySize});
  r.checkRange("swa_num_attention_heads", c.swaAttentionHeads, 1, kMaxWidth);
  r.checkRange("swa_num_key_value_heads", c.swaKvHeads, 1, c.swaAttentionHeads);
  if (c.swaAttentionHeads % c.swaKvHeads != 0) r.invalid("swa_num_key_value_heads", "must divide swa_num_attention_heads");
  for (const char* key : {"v_head_dim", "swa_head_dim", "swa_v_head_dim"}) r.checkRange(key, r.get<int64_t>(key), 1, kMaxWidth);
  r.checkRange("sliding_window_size", c.slidingWindowSize, 1, INT32_MAX);
  const auto layers = static_cast<size_t>(c.hiddenLayers);
  if (c.hybridLayerPattern.size() < layers) r.invalid("hybrid_layer_pattern", "has fewer entries than num_hidden_layers");
  // Each kind of layer rotates part of its own head width.
  const auto firstLayers = c.hybridLayerPattern.begin() + static_cast<std::ptrdiff_t>(layers);
  if (std::any_of(c.hybridLayerPattern.begin(), firstLayers, [](int64_t p) { return p != 1; }))
    rotarySpan(r, c.partialRotaryFactor, c.headDim);
  if (std::any_of(c.hybridLayerPattern.begin(), firstLayers, [](int64_t p) { return p == 1; }))
    rotarySpan(r, c.partialRotaryFactor, c.swaHeadDim);
  if (c.moeLayerFreq.size() < layers) r.invalid("moe_layer_freq", "has fewer entries than num_hidden_layers");
  if (routesOverExperts(c)) {
    if (c.topkMethod != "noaux_tc") r.invalid("topk_method", "must be \"noaux_tc\"");
    // Without "n_routed_experts" the routed block refuses to be built (recipeOf).
    if (c.nRoutedExperts) checkRouter(r, gateOf(c), "n_routed_experts");
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    if (c.nSharedExperts) r.checkRange("n_shared_experts", *c.nSharedExperts, 0, kMaxWidth / c.moeIntermediateSize);
  }
  return c;
}

Json MiMoV2FlashConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("hybrid_layer_pattern", hybridLayerPattern)
      .add("moe_layer_freq", moeLayerFreq)
      .add("add_swa_attention_sink_bias", addSwaAttentionSinkBias)
      .add("add_full_attention_sink_bias", addFullAttentionSinkBias)
      .add("sliding_window_size", slidingWindowSize)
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
      .add("topk_method", topkMethod)
      .add("scoring_func", scoringFunc)
      .add("norm_topk_prob", normTopkProb)
      .add("n_group", nGroup)
      .add("topk_group", topkGroup)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("layernorm_epsilon", layernormEpsilon)
      .add("rope_theta", ropeTheta)
      .add("swa_rope_theta", swaRopeTheta)
      .add("swa_num_attention_heads", swaAttentionHeads)
      .add("swa_num_key_value_heads", swaKvHeads)
      .add("head_dim", headDim)
      .add("v_head_dim", vHeadDim)
      .add("swa_head_dim", swaHeadDim)
      .add("swa_v_head_dim", swaVHeadDim)
      .add("partial_rotary_factor", partialRotaryFactor)
      .json();
}

namespace {

DecoderRecipe recipeOf(const MiMoV2FlashConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.layernormEpsilon, c.ropeTheta);
  r.attentionFor = [c, base = r.attention](int i) {
    AttentionSpec a = base;
    const bool sliding = c.sliding(i);
    a.heads = sliding ? c.swaAttentionHeads : c.attentionHeads;
    a.kvHeads = sliding ? c.swaKvHeads : c.kvHeads;
    a.headDim = sliding ? c.swaHeadDim : c.headDim;
    a.valueHeadDim = sliding ? c.swaVHeadDim : c.vHeadDim;
    a.rope->dims = static_cast<int>(c.partialRotaryFactor * static_cast<float>(a.headDim));
    a.rope->base = sliding ? c.swaRopeTheta : c.ropeTheta;
    a.sinks = c.hasSinks(i);
    a.names.sinks = "attention_sink_bias";
    return a;
  };
  if (routesOverExperts(c)) {
    r.moe = moeOf(c, r.mlp);
    r.sparseLayer = [c](int i) { return c.routed(i); };
  }
  r.layerKind = [c](int i) {
    return LayerKind{MixerKind::attention, c.sliding(i) ? std::optional(c.slidingWindowSize) : std::nullopt};
  };
  r.cacheFollowsMaxKVSize = false;
  return r;
}

}  // namespace

MiMoV2FlashModel::MiMoV2FlashModel(const MiMoV2FlashConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap MiMoV2FlashModel::sanitize(WeightMap weights) const {
  dequantizeBlockScaled(weights);
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    stackExperts(weights, p + ".mlp", configuration.nRoutedExperts.value_or(1), {"gate_proj", "down_proj", "up_proj"});
    // Only a layer with sinks reads its sink logits; a checkpoint may carry them everywhere.
    if (!configuration.hasSinks(static_cast<int>(l))) weights.erase(p + ".self_attn.attention_sink_bias");
  }
  eraseKeys(weights, [](const std::string& key) { return key.starts_with("model.mtp"); });
  return weights;
}

}  // namespace parlance
