#include "Parlance/Models/Exaone4.hpp"

#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

std::optional<bool> Exaone4Configuration::isLocal(int layer) const {
  if (!slidingWindowPattern) return std::nullopt;
  const std::string& p = *slidingWindowPattern;
  return p[static_cast<size_t>(layer) % p.size()] == 'L';
}

Exaone4Configuration Exaone4Configuration::decode(const ConfigReader& r) {
  Exaone4Configuration c;
  c.decodeSizes(r);
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.ropeTheta = r.get<float>("rope_theta");
  c.headDimensions = r.get<int64_t>("head_dim");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.slidingWindow = r.optional<int64_t>("sliding_window");
  c.slidingWindowPattern = r.optional<std::string>("sliding_window_pattern");
  c.checkSizes(r);
  if (c.slidingWindowPattern && c.slidingWindowPattern->empty()) r.invalid("sliding_window_pattern", "must not be empty");
  if (c.slidingWindow) r.checkRange("sliding_window", *c.slidingWindow, 1, int64_t{1} << 40);
  return c;
}

Json Exaone4Configuration::encode() const {
  ConfigWriter w;
  return encodeSizes(w)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("head_dim", headDimensions)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("rope_scaling", ropeScaling)
      .add("sliding_window", slidingWindow)
      .add("sliding_window_pattern", slidingWindowPattern)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Exaone4Configuration& c) {
  DecoderRecipe r = standardRecipe(c.sizes(), c.rmsNormEps, c.ropeTheta);
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(*c.maxPositionEmbeddings);
  r.attentionFor = [c, base = r.attention](int layer) {
    AttentionSpec a = base;
    if (c.isLocal(layer) == false) a.rope.reset();
    return a;
  };
  r.layerKind = [c](int layer) {
    LayerKind kind;
    if (c.isLocal(layer).value_or(false)) kind.window = c.slidingWindow;
    return kind;
  };
  r.layout.residual = ResidualLayout::postNorm;
  r.cacheFollowsMaxKVSize = false;
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

}  // namespace

Exaone4Model::Exaone4Model(const Exaone4Configuration& c)
    : DecoderModel(recipeOf(c), standardLayers(recipeOf(c))), configuration(c) {}

WeightMap Exaone4Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
