#include "Parlance/Models/LFM2.hpp"

#include <algorithm>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/CausalConv.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

using mlx::Array;

std::vector<int64_t> LFM2LayerPlan::attentionLayers(const std::vector<int64_t>& fallback) const {
  if (fullAttnIdxs) return *fullAttnIdxs;
  if (!layerTypes) return fallback;
  std::vector<int64_t> out;
  for (size_t i = 0; i < layerTypes->size(); ++i)
    if ((*layerTypes)[i] == "full_attention") out.push_back(static_cast<int64_t>(i));
  return out;
}

float LFM2LayerPlan::ropeBase(float ropeTheta) const {
  if (!ropeParameters) return ropeTheta;
  auto it = ropeParameters->find("rope_theta");
  return it == ropeParameters->end() ? ropeTheta : it->second.asFloat().value_or(ropeTheta);
}

LFM2ShortConv::LFM2ShortConv(int64_t hidden, int64_t kernel, bool bias) {
  conv = std::make_shared<mlx::nn::Conv1d>(hidden, hidden, static_cast<int>(kernel), 1, 0, 1, static_cast<int>(hidden), bias);
  inProj = std::make_shared<mlx::nn::Linear>(hidden, 3 * hidden, bias);
  outProj = std::make_shared<mlx::nn::Linear>(hidden, hidden, bias);
  registerModule("conv", &conv);
  registerModule("in_proj", &inProj);
  registerModule("out_proj", &outProj);
}

Array LFM2ShortConv::operator()(const Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const {
  auto bcx = mlx::split((*inProj)(x), 3, -1);
  auto state = std::dynamic_pointer_cast<MambaCache>(cache);
  Array y = causalConv1d(*conv, mlx::multiply(bcx[0], bcx[2]), masks.sequence, state.get(), 0);
  return (*outProj)(mlx::multiply(bcx[1], y));
}

DecoderRecipe lfm2Recipe(int64_t vocabularySize, int64_t hiddenSize, int64_t layers, int64_t heads, int64_t kvHeads, float normEps,
                         float ropeBase, const std::vector<int64_t>& attentionLayers) {
  DecoderRecipe r = standardRecipe({hiddenSize, layers, hiddenSize, heads, kvHeads, hiddenSize / heads, vocabularySize}, normEps, ropeBase);
  r.attention.qkNormEps = normEps;
  r.attention.names.o = "out_proj";
  r.attention.names.qNorm = "q_layernorm";
  r.attention.names.kNorm = "k_layernorm";
  r.layout.names.inputNorm = "operator_norm";
  r.layout.names.postAttentionNorm = "ffn_norm";
  r.layout.names.mlp = "feed_forward";
  r.names.norm = "embedding_norm";
  r.tieWordEmbeddings = true;
  r.cacheFollowsMaxKVSize = false;
  r.recurrentLayersReportKVHeads = false;
  r.layerKind = [attentionLayers](int i) {
    const bool attention = std::find(attentionLayers.begin(), attentionLayers.end(), i) != attentionLayers.end();
    return LayerKind{attention ? MixerKind::attention : MixerKind::recurrent, std::nullopt};
  };
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> lfm2Layers(const DecoderRecipe& r, int64_t convKernel, bool convBias,
                                                      const std::function<std::shared_ptr<FeedForward>(int)>& ffn) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i) {
    const LayerKind kind = r.kindOf(i);
    std::shared_ptr<TokenMixer> mixer;
    std::string key = r.layout.names.attention;
    if (kind.mixer == MixerKind::attention) {
      mixer = std::make_shared<Attention>(r.attention);
    } else {
      mixer = std::make_shared<LFM2ShortConv>(r.hiddenSize, convKernel, convBias);
      key = "conv";
    }
    layers.push_back(std::make_shared<DecoderLayer>(kind, key, mixer, ffn(i), r.hiddenSize, r.norm, r.layout));
  }
  return layers;
}

LFM2Configuration LFM2Configuration::decode(const ConfigReader& r) {
  LFM2Configuration c;
  c.modelType = r.get<std::string>("model_type", c.modelType);
  c.vocabularySize = r.get<int64_t>("vocab_size", c.vocabularySize);
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.optional<int64_t>("max_position_embeddings");
  c.normEps = r.get<float>("norm_eps");
  c.convBias = r.get<bool>("conv_bias", c.convBias);
  c.convLCache = r.get<int64_t>("conv_L_cache", c.convLCache);
  c.blockDim = r.optional<int64_t>("block_dim");
  c.blockFFDim = r.optional<int64_t>("block_ff_dim");
  c.blockMultipleOf = r.get<int64_t>("block_multiple_of", c.blockMultipleOf);
  c.blockFFNDimMultiplier = r.get<float>("block_ffn_dim_multiplier", c.blockFFNDimMultiplier);
  c.blockAutoAdjustFFDim = r.get<bool>("block_auto_adjust_ff_dim", c.blockAutoAdjustFFDim);
  c.plan.fullAttnIdxs = r.optional<std::vector<int64_t>>("full_attn_idxs");
  c.plan.layerTypes = r.optional<std::vector<std::string>>("layer_types");
  c.plan.ropeParameters = r.optional<RoPEScalingMap>("rope_parameters");
  c.ropeTheta = c.plan.ropeBase(r.get<float>("rope_theta", c.ropeTheta));

  r.checkRange("num_attention_heads", c.attentionHeads, 1, kMaxWidth);
  checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.hiddenSize, c.attentionHeads, c.kvHeads, c.hiddenSize / c.attentionHeads,
                        c.vocabularySize});
  r.checkRange("conv_L_cache", c.convLCache, 1, 1024);
  if (c.blockDim && *c.blockDim != c.hiddenSize) r.invalid("block_dim", "must equal hidden_size");
  r.checkRange("block_multiple_of", c.blockMultipleOf, 1, kMaxWidth);
  r.checkRange("block_ff_dim", c.blockFFDim.value_or(c.hiddenSize), 1, kMaxWidth);
  r.checkRange("block_ffn_dim_multiplier", c.feedForwardWidth(), 1, kMaxWidth);
  return c;
}

Json LFM2Configuration::encode() const {
  // In coding-key order: "rope_theta" (after any override) before "rope_parameters".
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("norm_eps", normEps)
      .add("conv_bias", convBias)
      .add("conv_L_cache", convLCache)
      .add("block_dim", blockDim)
      .add("block_ff_dim", blockFFDim)
      .add("block_multiple_of", blockMultipleOf)
      .add("block_ffn_dim_multiplier", blockFFNDimMultiplier)
      .add("block_auto_adjust_ff_dim", blockAutoAdjustFFDim)
      .add("full_attn_idxs", plan.fullAttnIdxs)
      .add("layer_types", plan.layerTypes)
      .add("rope_theta", ropeTheta)
      .add("rope_parameters", plan.ropeParameters)
      .json();
}

std::vector<int64_t> LFM2Configuration::fullAttnIdxs() const {
  std::vector<int64_t> all(static_cast<size_t>(hiddenLayers));
  for (int64_t i = 0; i < hiddenLayers; ++i) all[i] = i;
  return plan.attentionLayers(all);
}

int64_t LFM2Configuration::feedForwardWidth() const {
  const int64_t ffDim = blockFFDim.value_or(hiddenSize);
  if (!blockAutoAdjustFFDim) return ffDim;
  const float third = 2.0f * static_cast<float>(ffDim) / 3.0f;
  const float scaled = blockFFNDimMultiplier * static_cast<float>(static_cast<int64_t>(third));
  if (!(scaled >= 0.0f && scaled < static_cast<float>(kMaxWidth))) return -1;  // refused by the range check
  const int64_t f = static_cast<int64_t>(scaled);
  return blockMultipleOf * ((f + blockMultipleOf - 1) / blockMultipleOf);
}

namespace {

DecoderRecipe recipeOf(const LFM2Configuration& c) {
  DecoderRecipe r = lfm2Recipe(c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.attentionHeads, c.kvHeads, c.normEps, c.ropeTheta,
                               c.fullAttnIdxs());
  r.mlp.hiddenDims = c.feedForwardWidth();
  r.mlp.names = {"w1", "w3", "w2"};
  return r;
}

}  // namespace

LFM2Model::LFM2Model(const LFM2Configuration& c)
    : DecoderModel(recipeOf(c), lfm2Layers(recipeOf(c), c.convLCache, c.convBias,
                                           [mlp = recipeOf(c).mlp](int) { return std::make_shared<MLP>(mlp); })),
      configuration(c) {}

WeightMap LFM2Model::sanitize(WeightMap weights) const {
  transposeConvWeights(weights, "conv.weight");
  return weights;
}

}  // namespace parlance
