#include "Parlance/Models/LFM2MoE.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

LFM2MoEConfiguration LFM2MoEConfiguration::decode(const ConfigReader& r) {
  LFM2MoEConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.numExperts = r.get<int64_t>("num_experts");
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok");
  c.normTopkProb = r.get<bool>("norm_topk_prob");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.useExpertBias = r.get<bool>("use_expert_bias");
  c.numDenseLayers = r.get<int64_t>("num_dense_layers");
  c.normEps = r.get<float>("norm_eps");
  c.convBias = r.get<bool>("conv_bias");
  c.convLCache = r.get<int64_t>("conv_L_cache");
  c.plan.ropeParameters = r.optional<RoPEScalingMap>("rope_parameters");
  c.ropeTheta = c.plan.ropeBase(r.get<float>("rope_theta", c.ropeTheta));
  c.plan.fullAttnIdxs = r.optional<std::vector<int64_t>>("full_attn_idxs");
  c.plan.layerTypes = r.optional<std::vector<std::string>>("layer_types");

  r.checkRange("num_attention_heads", c.attentionHeads, 1, kMaxWidth);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.hiddenSize / c.attentionHeads,
                        c.vocabularySize});
  r.checkRange("conv_L_cache", c.convLCache, 1, 1024);
  if (c.numDenseLayers < c.hiddenLayers) {
    checkRouter(r, c.router(), "num_experts");
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
  }
  return c;
}

Json LFM2MoEConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("norm_topk_prob", normTopkProb)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("use_expert_bias", useExpertBias)
      .add("num_dense_layers", numDenseLayers)
      .add("norm_eps", normEps)
      .add("conv_bias", convBias)
      .add("conv_L_cache", convLCache)
      .add("rope_theta", ropeTheta)
      .add("rope_parameters", plan.ropeParameters)
      .add("full_attn_idxs", plan.fullAttnIdxs)
      .add("layer_types", plan.layerTypes)
      .json();
}

RouterSpec LFM2MoEConfiguration::router() const {
  RouterSpec s{.numExperts = numExperts, .topK = numExpertsPerToken, .normTopK = normTopkProb, .normEps = 1e-20f};
  s.weightsFromSelection = true;
  return s;
}

namespace {

DecoderRecipe recipeOf(const LFM2MoEConfiguration& c) {
  DecoderRecipe r = lfm2Recipe(c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.attentionHeads, c.kvHeads, c.normEps, c.ropeTheta,
                               c.plan.attentionLayers({}));
  r.mlp.hiddenDims = c.intermediateSize;
  r.moe = MoESpec{};
  r.moe->dims = c.hiddenSize;
  r.moe->hiddenDims = c.moeIntermediateSize;
  r.moe->router = c.router();
  if (c.useExpertBias) r.moe->selectionBias = SelectionBias::inBlock;
  r.sparseLayer = [dense = c.numDenseLayers](int i) { return i >= dense; };
  return r;
}

}  // namespace

LFM2MoEModel::LFM2MoEModel(const LFM2MoEConfiguration& c)
    : DecoderModel(recipeOf(c), lfm2Layers(recipeOf(c), c.convLCache, c.convBias,
                                           [r = recipeOf(c)](int i) { return makeFeedForward(r, i); })),
      configuration(c) {}

WeightMap LFM2MoEModel::sanitize(WeightMap weights) const {
  transposeConvWeights(weights, "conv.weight");
  WeightMap renamed;
  for (auto& [name, a] : weights) {
    std::string key = name;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{".w1.", ".gate_proj."}, {".w2.", ".down_proj."},
                                   {".w3.", ".up_proj."}})
      if (auto at = key.rfind(from); at != std::string::npos) key.replace(at, from.size(), to);
    renamed.insert_or_assign(key, std::move(a));
  }
  for (int64_t i = 0; i < configuration.hiddenLayers; ++i)
    stackExperts(renamed, "model.layers." + std::to_string(i) + ".feed_forward", configuration.numExperts,
                 {"gate_proj", "down_proj", "up_proj"});
  return renamed;
}

}  // namespace parlance
