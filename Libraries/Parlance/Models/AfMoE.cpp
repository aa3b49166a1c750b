#include "Parlance/Models/AfMoE.hpp"

#include <algorithm>
#include <cmath>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

using mlx::Array;

namespace {

RouterSpec routerOf(const AfMoEConfiguration& c) {
  RouterSpec s;
  s.numExperts = c.numExperts;
  s.topK = c.numExpertsPerToken;
  s.score = c.scoreFunc == "sigmoid" ? RouterScore::sigmoid : RouterScore::softmax;
  s.normTopK = c.routeNorm && c.numExpertsPerToken >= 2;
  s.groups = c.nGroup > 1 ? c.nGroup : 1;
  s.topkGroup = c.nGroup > 1 ? c.topkGroup : 1;
  s.routedScaling = c.routeScale;
  return s;
}

}  // namespace

AfMoEConfiguration AfMoEConfiguration::decode(const ConfigReader& r) {
  AfMoEConfiguration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.vocabularySize = r.get<int64_t>("vocab_size", c.vocabularySize);
  c.hiddenSize = r.get<int64_t>("hidden_size", c.hiddenSize);
  c.intermediateSize = r.get<int64_t>("intermediate_size", c.intermediateSize);
  c.moeIntermediateSize = r.get<int64_t>("moe_intermediate_size", c.moeIntermediateSize);
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.attentionHeads = r.get<int64_t>("num_attention_heads", c.attentionHeads);
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.kvHeads);
  c.headDim = r.get<int64_t>("head_dim", c.headDim);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = r.get<float>("rms_norm_eps", c.rmsNormEps);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.numExperts = r.get<int64_t>("num_experts", c.numExperts);
  c.numExpertsPerToken = r.get<int64_t>("num_experts_per_tok", c.numExpertsPerToken);
  c.numSharedExperts = r.get<int64_t>("num_shared_experts", c.numSharedExperts);
  c.numDenseLayers = r.get<int64_t>("num_dense_layers", c.numDenseLayers);
  c.routeNorm = r.get<bool>("route_norm", c.routeNorm);
  c.routeScale = r.get<float>("route_scale", c.routeScale);
  c.scoreFunc = r.get<std::string>("score_func", c.scoreFunc);
  c.nGroup = r.get<int64_t>("n_group", c.nGroup);
  c.topkGroup = r.get<int64_t>("topk_group", c.topkGroup);
  c.layerTypes = r.get<std::vector<std::string>>("layer_types");
  c.slidingWindow = r.get<int64_t>("sliding_window", c.slidingWindow);
  c.mupEnabled = r.get<bool>("mup_enabled", c.mupEnabled);
  // The layers follow "layer_types"; the global mask is taken from the first global layer, so an
  // empty list has none to build.
  if (c.layerTypes.empty()) r.invalid("layer_types", "names no layer");
  r.checkRange("layer_types", static_cast<int64_t>(c.layerTypes.size()), 1, kMaxLayers);
  checkDecoderSizes(r, {c.hiddenSize, static_cast<int64_t>(c.layerTypes.size()), c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.headDim, c.vocabularySize});
  r.checkRange("num_hidden_layers", c.hiddenLayers, 0, kMaxLayers);
  if (c.headDim % 2 != 0) r.invalid("head_dim", "must be even for the rotation");
  r.checkRange("sliding_window", c.slidingWindow, 1, INT32_MAX);
  if (c.numDenseLayers < c.layers()) {
    checkRouter(r, routerOf(c), "num_experts");
    r.checkRange("moe_intermediate_size", c.moeIntermediateSize, 1, kMaxWidth);
    r.checkRange("num_shared_experts", c.numSharedExperts, 0, kMaxWidth / c.moeIntermediateSize);
  }
  return c;
}

Json AfMoEConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("moe_intermediate_size", moeIntermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("head_dim", headDim)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rms_norm_eps", rmsNormEps)
      .add("rope_theta", ropeTheta)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerToken)
      .add("num_shared_experts", numSharedExperts)
      .add("num_dense_layers", numDenseLayers)
      .add("route_norm", routeNorm)
      .add("route_scale", routeScale)
      .add("score_func", scoreFunc)
      .add("n_group", nGroup)
      .add("topk_group", topkGroup)
      .add("layer_types", layerTypes)
      .add("sliding_window", slidingWindow)
      .add("mup_enabled", mupEnabled)
      .json();
}

namespace {

DecoderRecipe recipeOf(const AfMoEConfiguration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.layers(), c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                                    c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.gateProjection = true;
  r.attention.rope->scaling = c.ropeScaling;
  r.attentionFor = [c, base = r.attention](int i) {
    AttentionSpec a = base;
    if (!c.sliding(i)) a.rope.reset();  // global layers know no positions
    return a;
  };
  r.layerKind = [c](int i) {
    return LayerKind{MixerKind::attention, c.sliding(i) ? std::optional(c.slidingWindow) : std::nullopt};
  };
  r.layout.residual = ResidualLayout::sandwich;
  r.layout.names.preFeedForwardNorm = "pre_mlp_layernorm";
  r.layout.names.postFeedForwardNorm = "post_mlp_layernorm";
  MoESpec moe;
  moe.dims = c.hiddenSize;
  moe.hiddenDims = c.moeIntermediateSize;
  moe.router = routerOf(c);
  moe.gateKey = "router";
  moe.gateLinearKey = "gate";
  moe.selectionBias = SelectionBias::inBlock;
  moe.selectionBiasKey = "expert_bias";
  moe.expertsKey = "experts";
  if (c.numSharedExperts >= 1) {
    moe.sharedExpert = r.mlp;
    moe.sharedExpert->hiddenDims = c.moeIntermediateSize * c.numSharedExperts;
  }
  moe.sharedExpertKey = "shared_experts";
  r.moe = moe;
  r.sparseLayer = [dense = c.numDenseLayers](int i) { return i >= dense; };
  if (c.mupEnabled) {
    r.embeddingTransform = [s = std::sqrt(static_cast<float>(c.hiddenSize))](const Array& h) {
      return mlx::multiply(h, mlx::astype(Array(s), h.dtype()));
    };
  }
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  r.cacheFollowsMaxKVSize = false;
  return r;
}

}  // namespace

AfMoEModel::AfMoEModel(const AfMoEConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap AfMoEModel::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  for (int64_t l = std::max<int64_t>(configuration.numDenseLayers, 0); l < configuration.layers(); ++l)
    stackExperts(weights, "model.layers." + std::to_string(l) + ".mlp", configuration.numExperts,
                 {"up_proj", "down_proj", "gate_proj"}, "experts");
  return weights;
}

}  // namespace parlance
