#include "Parlance/Models/OpenELM.hpp"

#include <algorithm>
#include <cmath>

namespace parlance {

std::vector<float> openElmMultipliers(float lo, float hi, int64_t layers) {
  std::vector<float> out;
  if (layers <= 0) return out;
  const float step = (hi - lo) / static_cast<float>(layers - 1);
  for (int64_t i = 0; i <= layers; ++i) {
    const float v = i == 0 ? lo : std::fma(static_cast<float>(i), step, lo);
    if (!(v <= hi)) break;
    out.push_back(std::round(v * 100.0f) / 100.0f);
  }
  return out;
}

int64_t makeDivisible(float v, int64_t divisor) {
  const float d = static_cast<float>(divisor);
  const float t = (d / 2.0f + v) / d;
  float w = std::max(d, static_cast<float>(static_cast<int64_t>(t) * divisor));
  if (w < 0.9f * v) w += d;
  return static_cast<int64_t>(w);
}

int64_t OpenElmConfiguration::ffnWidth(size_t layer) const {
  return makeDivisible(ffnMultipliers[layer] * static_cast<float>(modelDim), ffnDimDivisor);
}

OpenElmConfiguration OpenElmConfiguration::decode(const ConfigReader& r) {
  OpenElmConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.headDimensions = r.get<int64_t>("head_dim");
  c.numTransformerLayers = r.get<int64_t>("num_transformer_layers");
  c.modelDim = r.get<int64_t>("model_dim");
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.ffnDimDivisor = r.get<int64_t>("ffn_dim_divisor");
  r.checkRange("head_dim", c.headDimensions, 1, kMaxWidth);
  r.checkRange("num_transformer_layers", c.numTransformerLayers, 0, kMaxLayers);
  r.checkRange("model_dim", c.modelDim, 1, kMaxWidth);
  r.checkRange("vocab_size", c.vocabularySize, 1, kMaxVocabulary);
  r.checkRange("ffn_dim_divisor", c.ffnDimDivisor, 1, kMaxWidth);
  const auto qkv = openElmMultipliers(c.qkvMultiplier[0], c.qkvMultiplier[1], c.numTransformerLayers);
  c.ffnMultipliers = openElmMultipliers(0.5f, 4.0f, c.numTransformerLayers);
  if (static_cast<int64_t>(qkv.size()) != c.numTransformerLayers ||
      static_cast<int64_t>(c.ffnMultipliers.size()) != c.numTransformerLayers)
    r.invalid("num_transformer_layers", "the multipliers do not spread over this many layers");
  for (float m : qkv) {
    const int64_t heads = makeDivisible(m * static_cast<float>(c.modelDim), c.headDimensions * c.numGqaGroups) / c.headDimensions;
    c.numQueryHeads.push_back(heads);
    c.kvHeads.push_back(heads / c.numGqaGroups);
  }
  c.ffnWithGlu = r.get<bool>("ffn_with_glu", c.ffnWithGlu);
  c.normalizeQkProjections = r.get<bool>("normalize_qk_projections", c.normalizeQkProjections);
  c.shareInputOutputLayers = r.get<bool>("share_input_output_layers", c.shareInputOutputLayers);
  return c;
}

Json OpenElmConfiguration::encode() const {
  return ConfigWriter()
      .add("model_type", modelType)
      .add("head_dim", headDimensions)
      .add("num_transformer_layers", numTransformerLayers)
      .add("model_dim", modelDim)
      .add("vocab_size", vocabularySize)
      .add("ffn_dim_divisor", ffnDimDivisor)
      .add("ffn_multipliers", ffnMultipliers)
      .add("ffn_with_glu", ffnWithGlu)
      .add("normalize_qk_projections", normalizeQkProjections)
      .add("share_input_output_layers", shareInputOutputLayers)
      .json();
}

namespace {

DecoderRecipe recipeOf(const OpenElmConfiguration& c) {
  DecoderRecipe r;
  r.vocabularySize = c.vocabularySize;
  r.hiddenSize = c.modelDim;
  r.layers = static_cast<int>(c.numTransformerLayers);
  r.norm = {NormKind::rms, c.rmsNormEps};
  r.names = {.body = "transformer", .embed = "token_embeddings"};
  r.layout.names = {.attention = "attn", .mlp = "ffn", .inputNorm = "attn_norm", .postAttentionNorm = "ffn_norm"};
  r.attentionFor = [c](int layer) {
    const auto i = static_cast<size_t>(layer);
    AttentionSpec a{.hiddenSize = c.modelDim, .heads = c.numQueryHeads[i], .kvHeads = c.kvHeads[i], .headDim = c.headDimensions};
    if (c.normalizeQkProjections) a.qkNormEps = c.rmsNormEps;
    a.rope = RopeSpec{.dims = static_cast<int>(c.headDimensions), .base = c.ropeTheta, .traditional = c.ropeTraditional};
    a.fusedQKV = true;
    a.names.o = "out_proj";
    return a;
  };
  r.mlpFor = [c](int layer) {
    return MLPSpec{.dims = c.modelDim,
                   .hiddenDims = c.ffnWidth(static_cast<size_t>(layer)),
                   .fusedGateUp = true,
                   .names = {.down = "proj_2", .gateUp = "proj_1"}};
  };
  r.tieWordEmbeddings = c.shareInputOutputLayers;
  return r;
}

}  // namespace

OpenELMModel::OpenELMModel(const OpenElmConfiguration& c) : DecoderModel(recipeOf(c)), configuration(c) {}

}  // namespace parlance
