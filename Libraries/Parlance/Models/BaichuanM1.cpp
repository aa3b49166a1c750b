#include "Parlance/Models/BaichuanM1.hpp"

#include <algorithm>
#include <cmath>

#include "MLX/Ops.hpp"
#include "Parlance/Blocks/Sanitize.hpp"

namespace parlance {

using mlx::Array;

bool BaichuanM1Configuration::isSlidingWindow(int layer) const {
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) != slidingWindowLayers.end();
}

int64_t BaichuanM1Configuration::headsOf(int layer) const {
  return isSlidingWindow(layer) ? swaAttentionHeads.value_or(attentionHeads) : attentionHeads;
}

int64_t BaichuanM1Configuration::kvHeadsOf(int layer) const {
  return isSlidingWindow(layer) ? swaKvHeads.value_or(kvHeads) : kvHeads;
}

BaichuanM1Configuration BaichuanM1Configuration::decode(const ConfigReader& r) {
  BaichuanM1Configuration c;
  c.vocabularySize = r.get<int64_t>("vocab_size");
  c.hiddenSize = r.get<int64_t>("hidden_size");
  c.intermediateSize = r.get<int64_t>("intermediate_size");
  c.hiddenLayers = r.get<int64_t>("num_hidden_layers");
  c.attentionHeads = r.get<int64_t>("num_attention_heads");
  c.kvHeads = r.get<int64_t>("num_key_value_heads");
  c.ropeTheta = r.get<float>("rope_theta");
  c.slidingWindow = r.get<int64_t>("sliding_window");
  c.slidingWindowLayers = r.get<std::vector<int64_t>>("sliding_window_layers");
  c.convWindow = r.get<int64_t>("conv_window");
  c.rmsNormEps = r.get<float>("rms_norm_eps");
  c.swaAttentionHeads = r.optional<int64_t>("num_swa_attention_heads");
  c.swaKvHeads = r.optional<int64_t>("num_swa_key_value_heads");
  c.tieWordEmbeddings = r.get<bool>("tie_word_embeddings");
  // Both kinds of layer, whether or not the configuration has sliding-window layers.
  for (const bool swa : {false, true}) {
    const int64_t n = swa ? c.swaAttentionHeads.value_or(c.attentionHeads) : c.attentionHeads;
    const int64_t k = swa ? c.swaKvHeads.value_or(c.kvHeads) : c.kvHeads;
    const std::string heads = swa ? "num_swa_attention_heads" : "num_attention_heads";
    if (n <= 0 || c.hiddenSize % n != 0) r.invalid(heads, "must be a positive divisor of hidden_size");
    checkDecoderSizes(r, {c.hiddenSize, c.hiddenLayers, c.intermediateSize, n, k, c.hiddenSize / n, c.vocabularySize});
  }
  r.checkRange("conv_window", c.convWindow, 2, 64);
  r.checkRange("sliding_window", c.slidingWindow, 1, int64_t{1} << 40);
  return c;
}

Json BaichuanM1Configuration::encode() const {
  return ConfigWriter()
      .add("vocab_size", vocabularySize)
      .add("hidden_size", hiddenSize)
      .add("intermediate_size", intermediateSize)
      .add("num_hidden_layers", hiddenLayers)
      .add("num_attention_heads", attentionHeads)
      .add("num_key_value_heads", kvHeads)
      .add("rope_theta", ropeTheta)
      .add("sliding_window", slidingWindow)
      .add("sliding_window_layers", slidingWindowLayers)
      .add("conv_window", convWindow)
      .add("rms_norm_eps", rmsNormEps)
      .add("num_swa_attention_heads", swaAttentionHeads)
      .add("num_swa_key_value_heads", swaKvHeads)
      .add("tie_word_embeddings", tieWordEmbeddings)
      .json();
}

Array baichuanConvolution(const Array& u, const Array& weights, const std::optional<Array>& state) {
  const int64_t B = u.shape(0), k = u.shape(1), L = u.shape(2), D = u.shape(3);
  const Array w = mlx::astype(mlx::reshape(weights, {1, k, -1, 1, 1}), u.dtype());
  const Array w0 = mlx::reshape(mlx::slice(w, 2, 0, 1), {1, k, 1, 1});
  const Array w1 = mlx::reshape(mlx::slice(w, 2, 1, 2), {1, k, 1, 1});
  const Array s = state ? *state : mlx::zeros({B, k, 1, D}, u.dtype());
  const Array previous = L < 2 ? s : mlx::concatenate({s, mlx::slice(u, 2, 0, L - 1)}, 2);
  return mlx::add(mlx::multiply(previous, w0), mlx::multiply(u, w1));
}

BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& c, int layer)
    : numHeads(c.headsOf(layer)), numKVHeads(c.kvHeadsOf(layer)), headDim(c.hiddenSize / c.headsOf(layer)) {
  if (c.isSlidingWindow(layer)) window = c.slidingWindow;
  wPack = std::make_shared<mlx::nn::Linear>(c.hiddenSize, c.hiddenSize + 2 * numKVHeads * headDim, false);
  oProj = std::make_shared<mlx::nn::Linear>(numHeads * headDim, c.hiddenSize, false);
  convK = Array::unallocated({1, 1, numKVHeads, 1, c.convWindow}, mlx::float32);
  convV = Array::unallocated({1, 1, numKVHeads, 1, c.convWindow}, mlx::float32);
  registerModule("W_pack", &wPack);
  registerModule("o_proj", &oProj);
  registerParameter("conv_k", &convK, {mlx::nn::Init::kZeros});
  registerParameter("conv_v", &convV, {mlx::nn::Init::kZeros});
  rope = std::make_shared<StandardRoPE>(static_cast<int>(headDim), false, c.ropeTheta, 1.0f);
  scale = 1.0f / std::sqrt(static_cast<float>(headDim));
}

Array BaichuanM1Attention::operator()(const Array& x, const LayerMasks&, const std::shared_ptr<KVCache>& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), E = x.shape(2), n = numHeads, k = numKVHeads, d = headDim;
  auto parts = mlx::split((*wPack)(x), std::vector<int64_t>{E, E + k * d}, -1);
  const Array q = mlx::transpose(mlx::reshape(parts[0], {B, L, n, d}), {0, 2, 1, 3});
  const Array kr = mlx::transpose(mlx::reshape(parts[1], {B, L, k, d}), {0, 2, 1, 3});
  const Array vr = mlx::transpose(mlx::reshape(parts[2], {B, L, k, d}), {0, 2, 1, 3});

  auto list = std::dynamic_pointer_cast<CacheList>(cache);
  std::shared_ptr<MambaCache> state;
  std::shared_ptr<KVCache> kv;
  if (list && list->caches.size() >= 2) {
    state = std::dynamic_pointer_cast<MambaCache>((*list)[0]);
    kv = (*list)[1];
  }
  const int offset = kv ? static_cast<int>(kv->offset()) : 0;
  const Array kc = baichuanConvolution(kr, convK, state ? (*state)[0] : std::nullopt);
  const Array vc = baichuanConvolution(vr, convV, state ? (*state)[1] : std::nullopt);
  // The mask follows this layer's own key-value cache (and window), read before the update.
  const AttentionMaskMode mask = makeAttentionMask(L, kv, window, false);
  Array out = attentionWithCacheUpdate((*rope)(q, offset), (*rope)(kc, offset), vc, kv, scale, mask);
  if (state && L >= 1) {
    state->set(0, mlx::contiguous(mlx::slice(kr, 2, L - 1, L)));
    state->set(1, mlx::contiguous(mlx::slice(vr, 2, L - 1, L)));
  }
  return (*oProj)(mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {B, L, n * d}));
}

namespace {

DecoderRecipe recipeOf(const BaichuanM1Configuration& c) {
  DecoderRecipe r = standardRecipe({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.hiddenSize / c.attentionHeads, c.vocabularySize},
                                   c.rmsNormEps, c.ropeTheta);
  r.tieWordEmbeddings = c.tieWordEmbeddings;
  return r;
}

std::vector<std::shared_ptr<DecoderLayer>> layersOf(const BaichuanM1Configuration& c, const DecoderRecipe& r) {
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  for (int i = 0; i < r.layers; ++i)
    layers.push_back(std::make_shared<DecoderLayer>(LayerKind{}, "self_attn", std::make_shared<BaichuanM1Attention>(c, i),
                                                    makeFeedForward(r, i), r.hiddenSize, r.norm));
  return layers;
}

}  // namespace

BaichuanM1Model::BaichuanM1Model(const BaichuanM1Configuration& c)
    : DecoderModel(recipeOf(c), layersOf(c, recipeOf(c))), configuration(c) {}

KVCacheList BaichuanM1Model::newCache(const std::optional<GenerateParameters>&) const {
  KVCacheList out;
  for (int i = 0; i < static_cast<int>(configuration.hiddenLayers); ++i) {
    std::shared_ptr<KVCache> kv;
    if (configuration.isSlidingWindow(i)) kv = std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256);
    else kv = std::make_shared<KVCacheSimple>();
    out.push_back(std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), kv}));
  }
  return out;
}

WeightMap BaichuanM1Model::sanitize(WeightMap weights) const {
  auto head = weights.find("lm_head.weight");
  if (head != weights.end() && !weights.count("lm_head.scales")) {
    const Array w = mlx::astype(head->second, mlx::float32);
    const Array norms = mlx::sqrt(mlx::sum(mlx::square(w), -1, true));
    head->second = mlx::divide(w, mlx::add(norms, Array(1e-7f)));
  }
  if (configuration.tieWordEmbeddings) dropTiedHead(weights);
  return weights;
}

}  // namespace parlance
