#include "Parlance/Models/Olmo3.hpp"

#include <algorithm>

#include "Parlance/Blocks/Sanitize.hpp"
#include "Parlance/Models/Olmo2.hpp"

namespace parlance {

Olmo3Configuration Olmo3Configuration::decode(const ConfigReader& r) {
  Olmo3Configuration c;
  c.decodeSizes(r, kKeys);
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.slidingWindow = r.get<int64_t>("sliding_window");
  c.kvHeads = r.get<int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.get<float>("rope_theta", c.ropeTheta);
  c.attentionBias = r.get<bool>("attention_bias", c.attentionBias);
  if (auto types = r.optional<std::vector<std::string>>("layer_types")) {
    c.layerTypes = std::move(*types);
  } else {
    for (int64_t i = 0; i < std::min(c.hiddenLayers, kMaxLayers); ++i)
      c.layerTypes.push_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
  }
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.checkSizes(r);
  r.checkRange("max_position_embeddings", *c.maxPositionEmbeddings, 1, INT32_MAX);
  r.checkRange("sliding_window", c.slidingWindow, 1, INT32_MAX);
  if (static_cast<int64_t>(c.layerTypes.size()) < c.hiddenLayers) r.invalid("layer_types", "needs one entry per layer");
  return c;
}

Json Olmo3Configuration::encode() const {
  ConfigWriter w;
  return encodeSizes(w, kKeys)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("sliding_window", slidingWindow)
      .add("rope_theta", ropeTheta)
      .add("attention_bias", attentionBias)
      .add("layer_types", layerTypes)
      .add("rope_scaling", ropeScaling)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Olmo3Configuration& c) {
  DecoderRecipe r = olmoRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkvBias = r.attention.outputBias = c.attentionBias;
  r.attentionFor = [c, attention = r.attention](int layer) {
    AttentionSpec a = attention;
    if (c.isFull(layer)) {
      a.rope->scaling = c.ropeScaling;
      a.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
    }
    return a;
  };
  r.layerKind = [c](int layer) { return c.isFull(layer) ? LayerKind{} : LayerKind{.window = c.slidingWindow}; };
  r.cacheFollowsMaxKVSize = false;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Olmo3Model::Olmo3Model(const Olmo3Configuration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

WeightMap Olmo3Model::sanitize(WeightMap weights) const {
  dropKeysContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace parlance
