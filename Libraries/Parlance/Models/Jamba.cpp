#include "Parlance/Models/Jamba.hpp"

#include <algorithm>
#include <cmath>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/CausalConv.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Init;
using mlx::nn::Linear;

JambaConfiguration JambaConfiguration::decode(const ConfigReader& r) {
  JambaConfiguration c;
  c.modelType = r.get<std::string>("model_type");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.numHiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.get<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.get<int64_t>("num_key_value_heads");
  c.attnLayerOffset = r.get<int64_t>("attn_layer_offset");
  c.attnLayerPeriod = r.get<int64_t>("attn_layer_period");
  c.expertLayerOffset = r.get<int64_t>("expert_layer_offset");
  c.expertLayerPeriod = r.get<int64_t>("expert_layer_period");
  c.mambaDConv = r.get<int64_t>("mamba_d_conv");
  c.mambaDState = r.get<int64_t>("mamba_d_state");
  c.mambaExpand = r.get<int64_t>("mamba_expand");
  c.numExperts = r.get<int64_t>("num_experts");
  c.numExpertsPerTok = r.get<int64_t>("num_experts_per_tok");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.maxPositionEmbeddings = r.get<int64_t>("max_position_embeddings");
  c.vocabSize = r.get<int64_t>("vocab_size");
  auto rank = r.optional<int64_t>("mamba_dt_rank");
  c.mambaProjBias = r.get<bool>("mamba_proj_bias", c.mambaProjBias);
  c.mambaConvBias = r.get<bool>("mamba_conv_bias", c.mambaConvBias);
  auto types = r.optional<std::vector<std::string>>("layers_block_type");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings", c.tieWordEmbeddings);

  r.checkRange("hidden_size", c.hiddenSize, 1, kMaxWidth);
  c.mambaDtRank = rank ? *rank : static_cast<int64_t>(std::ceil(static_cast<double>(c.hiddenSize) / 16.0));
  r.checkRange("num_hidden_layers", c.numHiddenLayers, 0, kMaxLayers);
  if (types) {
    c.layersBlockType = *types;
  } else {
    if (c.numHiddenLayers > 0) r.checkRange("attn_layer_period", c.attnLayerPeriod, 1, kMaxLayers);
    for (int64_t i = 0; i < c.numHiddenLayers; ++i)
      c.layersBlockType.push_back(i % c.attnLayerPeriod == c.attnLayerOffset ? "attention" : "mamba");
  }
  const int64_t headDim = headDimOf(r, std::nullopt, c.hiddenSize, c.numAttentionHeads);
  checkDecoderSizes(r, {c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads, c.numKeyValueHeads, headDim,
                        c.vocabSize});
  r.checkRange("layers_block_type", static_cast<int64_t>(c.layersBlockType.size()), 0, kMaxLayers);
  const auto& t = c.layersBlockType;
  if (std::count(t.begin(), t.end(), "attention") == 0 || std::count(t.begin(), t.end(), "attention") == static_cast<long>(t.size()))
    r.invalid("layers_block_type", "needs at least one attention and one mamba layer");
  r.checkRange("mamba_d_state", c.mambaDState, 1, kMaxWidth);
  r.checkRange("mamba_d_conv", c.mambaDConv, 1, 1024);
  r.checkRange("mamba_expand", c.mambaExpand, 1, kMaxWidth / c.hiddenSize);
  r.checkRange("mamba_dt_rank", c.mambaDtRank, 1, kMaxWidth);
  r.checkRange("num_experts", c.numExperts, 0, kMaxWidth);
  if (c.numExperts >= 2) r.checkRange("num_experts_per_tok", c.numExpertsPerTok, 1, c.numExperts);
  return c;
}

Json JambaConfiguration::encode() const {
  ConfigWriter w;
  return w.add("model_type", modelType)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("num_hidden_layers", numHiddenLayers)
      .add("num_attention_heads", numAttentionHeads)
      .add("num_key_value_heads", numKeyValueHeads)
      .add("attn_layer_offset", attnLayerOffset)
      .add("attn_layer_period", attnLayerPeriod)
      .add("expert_layer_offset", expertLayerOffset)
      .add("expert_layer_period", expertLayerPeriod)
      .add("mamba_d_conv", mambaDConv)
      .add("mamba_d_state", mambaDState)
      .add("mamba_expand", mambaExpand)
      .add("num_experts", numExperts)
      .add("num_experts_per_tok", numExpertsPerTok)
      .add("rms_norm_eps", rmsNormEps)
      .add("max_position_embeddings", maxPositionEmbeddings)
      .add("vocab_size", vocabSize)
      .add("mamba_dt_rank", mambaDtRank)
      .add("mamba_proj_bias", mambaProjBias)
      .add("mamba_conv_bias", mambaConvBias)
      .add("layers_block_type", layersBlockType)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

// ---- the Mamba-1 mixer

JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& c) : stateSize(c.mambaDState), timeStepRank(c.mambaDtRank) {
  const int64_t W = c.hiddenSize, I = W * c.mambaExpand, N = c.mambaDState, R = c.mambaDtRank;
  inProj = std::make_shared<Linear>(W, 2 * I, c.mambaProjBias);
  conv1d = std::make_shared<mlx::nn::Conv1d>(I, I, static_cast<int>(c.mambaDConv), 1, 0, 1, static_cast<int>(I), c.mambaConvBias);
  xProj = std::make_shared<Linear>(I, R + 2 * N, false);
  dtProj = std::make_shared<Linear>(R, I, true);
  aLog = Array::unallocated({I, N}, mlx::float32);
  D = Array::unallocated({I}, mlx::float32);
  outProj = std::make_shared<Linear>(I, W, c.mambaProjBias);
  const NormSpec norm{NormKind::rms, c.rmsNormEps};
  dtLayerNorm = std::make_shared<Norm>(R, norm);
  bLayerNorm = std::make_shared<Norm>(N, norm);
  cLayerNorm = std::make_shared<Norm>(N, norm);
  registerModule("in_proj", &inProj);
  registerModule("conv1d", &conv1d);
  registerModule("x_proj", &xProj);
  registerModule("dt_proj", &dtProj);
  registerParameter("A_log", &aLog, {Init::kZeros});
  registerParameter("D", &D, {Init::kOnes});
  registerModule("out_proj", &outProj);
  registerModule("dt_layernorm", &dtLayerNorm);
  registerModule("b_layernorm", &bLayerNorm);
  registerModule("c_layernorm", &cLayerNorm);
}

std::pair<Array, Array> JambaMambaMixer::ssmStep(const Array& xc, const Array& A, const std::optional<Array>& stateIn) const {
  const int64_t B = xc.shape(0), L = xc.shape(1), I = xc.shape(2), N = stateSize, R = timeStepRank;
  auto parts = mlx::split((*xProj)(xc), std::vector<int64_t>{R, R + N}, -1);
  Array delta = mlx::softplus((*dtProj)((*dtLayerNorm)(parts[0])));              // [B, L, I]
  const Array Bm = mlx::astype((*bLayerNorm)(parts[1]), mlx::float32);           // [B, L, N]
  const Array Cm = mlx::astype((*cLayerNorm)(parts[2]), mlx::float32);
  delta = mlx::astype(delta, mlx::float32);
  const Array x = mlx::astype(xc, mlx::float32);
  const Array dA = mlx::exp(mlx::multiply(mlx::expandDims(delta, -1), A));       // [B, L, I, N]
  const Array dBx = mlx::multiply(mlx::expandDims(mlx::multiply(delta, x), -1), mlx::expandDims(Bm, -2));
  Array state = stateIn ? mlx::astype(*stateIn, mlx::float32) : mlx::zeros({B, I, N}, mlx::float32);
  std::vector<Array> ys;
  for (int64_t t = 0; t < L; ++t) {
    auto at = [t](const Array& a) { return mlx::squeeze(mlx::slice(a, 1, t, t + 1), 1); };
    state = mlx::add(mlx::multiply(state, at(dA)), at(dBx));
    ys.push_back(mlx::squeeze(mlx::matmul(state, mlx::expandDims(at(Cm), -1)), -1));  // [B, I]
  }
  Array y = L ? mlx::stack(ys, 1) : mlx::zeros({B, 0, I}, mlx::float32);
  y = mlx::add(y, mlx::multiply(x, D));
  return {mlx::astype(y, xc.dtype()), state};
}

Array JambaMambaMixer::operator()(const Array& h, const LayerMasks&, const std::shared_ptr<KVCache>& entry) const {
  auto cache = std::dynamic_pointer_cast<MambaCache>(entry);
  auto xz = mlx::split((*inProj)(h), 2, -1);
  const Array xc = mlx::silu(causalConv1d(*conv1d, xz[0], std::nullopt, cache.get(), 0));
  const Array A = mlx::negative(mlx::exp(mlx::astype(aLog, mlx::float32)));
  std::optional<Array> state;
  if (cache) state = (*cache)[1];
  auto [y, next] = ssmStep(xc, A, state);
  if (cache) cache->set(1, next);
  return (*outProj)(mlx::multiply(mlx::silu(xz[1]), y));
}

// ---- the model

namespace {

DecoderRecipe recipeOf(const JambaConfiguration& c) {
  const int64_t headDim = c.hiddenSize / c.numAttentionHeads;
  DecoderRecipe r = standardRecipe({c.hiddenSize, static_cast<int64_t>(c.layersBlockType.size()), c.intermediateSize,
                                    c.numAttentionHeads, c.numKeyValueHeads, headDim, c.vocabSize},
                                   c.rmsNormEps, 10000.0f);
  r.attention.rope.reset();
  if (c.numExperts >= 2) {
    // The softmax of the k largest logits equals the k largest softmax scores renormalised.
    r.moe = MoESpec{};
    r.moe->dims = c.hiddenSize;
    r.moe->hiddenDims = c.intermediateSize;
    r.moe->router.numExperts = c.numExperts;
    r.moe->router.topK = c.numExpertsPerTok;
    r.moe->gateKey = "router";
  }
  const auto types = c.layersBlockType;
  r.layerKind = [types](int i) { return LayerKind{types[i] == "attention" ? MixerKind::attention : MixerKind::recurrent, std::nullopt}; };
  r.layout.names.postAttentionNorm = "pre_ff_layernorm";
  r.layout.names.mlp = "feed_forward";
  r.names.norm = "final_layernorm";
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  r.cacheFollowsMaxKVSize = false;
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const JambaConfiguration& c, const DecoderRecipe& r) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i) {
    if (r.kindOf(i).mixer == MixerKind::attention) layers.push_back(makeStandardLayer(r, i));
    else layers.push_back(std::make_shared<DecoderLayer>(r.kindOf(i), "mamba", std::make_shared<JambaMambaMixer>(c),
                                                         makeFeedForward(r, i), r.hiddenSize, r.norm, r.layout));
  }
  return layers;
}

}  // namespace

JambaModel::JambaModel(const JambaConfiguration& c) : DecoderModel(recipeOf(c), layersOf(c, recipeOf(c))), configuration(c) {}

std::vector<std::shared_ptr<mlx::nn::Module>> JambaModel::loraLayers() {
  std::vector<std::shared_ptr<mlx::nn::Module>> out;
  for (const auto& layer : model->layers)
    if (layer->kind.mixer == MixerKind::attention) out.push_back(layer);
  return out;
}

WeightMap JambaModel::sanitize(WeightMap weights) const {
  transposeConvWeights(weights);
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  if (!anyKeyContains(weights, "model.layers.0.block_sparse_moe.experts.0.w1.")) return weights;
  for (int64_t i = 0; i < configuration.numHiddenLayers; ++i)
    stackExperts(weights, "model.layers." + std::to_string(i) + ".block_sparse_moe", configuration.numExperts, {"w1", "w2", "w3"});
  WeightMap out;
  for (auto& [name, a] : weights) {
    std::string key = name;
    if (auto at = key.find(".block_sparse_moe."); at != std::string::npos) key.replace(at, 18, ".feed_forward.");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{".switch_mlp.w1.", ".switch_mlp.gate_proj."},
                                   {".switch_mlp.w2.", ".switch_mlp.down_proj."}, {".switch_mlp.w3.", ".switch_mlp.up_proj."}})
      if (auto at = key.find(from); at != std::string::npos) key.replace(at, from.size(), to);
    out.insert_or_assign(key, std::move(a));
  }
  return out;
}

}  // namespace parlance
