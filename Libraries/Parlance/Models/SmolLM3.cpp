#include "Parlance/Models/SmolLM3.hpp"

#include <algorithm>

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

SmolLM3Configuration SmolLM3Configuration::decode(const ConfigReader& r) {
  SmolLM3Configuration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.decodeCore(r, kLlamaCoreKeys);
  c.noRopeLayerInterval = r.get<int64_t>("no_rope_layer_interval", c.noRopeLayerInterval);
  if (auto list = r.optional<std::vector<int64_t>>("no_rope_layers")) {
    c.noRopeLayers = std::move(*list);
  } else {
    if (c.hiddenLayers > 0) r.checkRange("no_rope_layer_interval", c.noRopeLayerInterval, 1, INT64_MAX);
    for (int64_t i = 0; i < std::min(c.hiddenLayers, kMaxLayers); ++i) c.noRopeLayers.push_back((i + 1) % c.noRopeLayerInterval == 0 ? 0 : 1);
  }
  c.checkSizes(r);
  return c;
}

Json SmolLM3Configuration::encode() const {
  ConfigWriter w;
  w.add("model_type", modelType);
  return encodeCore(w, kLlamaCoreKeys)
      .add("no_rope_layer_interval", noRopeLayerInterval)
      .add("no_rope_layers", noRopeLayers)
      .json();
}

namespace {

DecoderRecipe recipeOf(const SmolLM3Configuration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attention.rope->traditional = c.ropeTraditional;
  r.mlp.bias = c.mlpBias;
  r.attentionFor = [attention = r.attention, noRope = c.noRopeLayers](int layer) {
    AttentionSpec a = attention;
    if (static_cast<size_t>(layer) < noRope.size() && noRope[static_cast<size_t>(layer)] == 0) a.rope.reset();
    return a;
  };
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap SmolLM3Model::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
