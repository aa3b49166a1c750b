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
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.ropeTheta = r.get<float>("rope_theta");
  c.headDim = r.get<int64_t>("head_dim");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  c.ropeScaling = r.optional<RoPEScalingMap>("rope_scaling");
  c.slidingWindow = r.optional<int64_t>("sliding_window");
  c.slidingWindowPattern = r.optional<std::string>("sliding_window_pattern");
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                        c.vocabularySize});
  if (c.slidingWindowPattern && c.slidingWindowPattern->empty()) r.invalid("sliding_window_pattern", "must not be empty");
  if (c.slidingWindow) r.checkRange("sliding_window", *c.slidingWindow, 1, int64_t{1} << 40);
  return c;
}

Json Exaone4Configuration::encode() const {
  return ConfigWriter()
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("intermediate_size", intermediateSize)
      .add("num_attention_heads", attentionHeads)
      .add("rms_norm_eps", rmsNormEps)
      .add("vocab_size", vocabularySize)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("rope_theta", ropeTheta)
      .add("head_dim", headDim)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .add("rope_scaling", ropeScaling)
      .add("sliding_window", slidingWindow)
      .add("sliding_window_pattern", slidingWindowPattern)
      .json();
}

namespace {

DecoderRecipe recipeOf(const Exaone4Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.headDim, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.attention.qkNormEps = c.rmsNormEps;
  r.attention.rope->scaling = c.ropeScaling;
  r.attention.rope->maxPositionEmbeddings = static_cast<int>(c.maxPositionEmbeddings);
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
