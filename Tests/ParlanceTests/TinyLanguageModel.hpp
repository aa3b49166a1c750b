#pragma once
// A tiny decoder-only language model for tests: two layers of grouped-query attention with rotary
// positions and a gated MLP, random weights, a small vocabulary. Its attention goes through the
// runtime's cache-aware helper, so every cache kind can be checked against the cache-free run.

#include <cmath>
#include <memory>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/LanguageModel.hpp"

namespace parlance::testing {

struct TinyConfig {
  int64_t vocabulary = 256;
  int64_t hidden = 64;
  int64_t heads = 4;
  int64_t kvHeads = 2;
  int64_t headDim = 32;
  int64_t intermediate = 96;
  int layers = 2;
};

class TinyAttention : public mlx::nn::Module {
 public:
  explicit TinyAttention(const TinyConfig& c) : c_(c) {
    q = std::make_shared<mlx::nn::Linear>(c.hidden, c.heads * c.headDim, false);
    k = std::make_shared<mlx::nn::Linear>(c.hidden, c.kvHeads * c.headDim, false);
    v = std::make_shared<mlx::nn::Linear>(c.hidden, c.kvHeads * c.headDim, false);
    o = std::make_shared<mlx::nn::Linear>(c.heads * c.headDim, c.hidden, false);
    registerModule("q_proj", &q);
    registerModule("k_proj", &k);
    registerModule("v_proj", &v);
    registerModule("o_proj", &o);
  }
  mlx::Array operator()(const mlx::Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const {
    int64_t b = x.shape(0), l = x.shape(1);
    auto heads = [&](const mlx::Array& a, int64_t n) {
      return mlx::transpose(mlx::reshape(a, {b, l, n, c_.headDim}), {0, 2, 1, 3});
    };
    int offset = cache ? static_cast<int>(cache->offset()) : 0;
    auto queries = mlx::fast::rope(heads((*q)(x), c_.heads), static_cast<int>(c_.headDim), false, 10000.0f, 1.0f, offset);
    auto keys = mlx::fast::rope(heads((*k)(x), c_.kvHeads), static_cast<int>(c_.headDim), false, 10000.0f, 1.0f, offset);
    auto values = heads((*v)(x), c_.kvHeads);
    float scale = 1.0f / std::sqrt(static_cast<float>(c_.headDim));
    auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    return (*o)(mlx::reshape(mlx::transpose(out, {0, 2, 1, 3}), {b, l, c_.heads * c_.headDim}));
  }
  std::shared_ptr<mlx::nn::Linear> q, k, v, o;

 private:
  TinyConfig c_;
};

class TinyLayer : public mlx::nn::Module {
 public:
  explicit TinyLayer(const TinyConfig& c) {
    attention = std::make_shared<TinyAttention>(c);
    norm1 = std::make_shared<mlx::nn::RMSNorm>(c.hidden);
    norm2 = std::make_shared<mlx::nn::RMSNorm>(c.hidden);
    gate = std::make_shared<mlx::nn::Linear>(c.hidden, c.intermediate, false);
    up = std::make_shared<mlx::nn::Linear>(c.hidden, c.intermediate, false);
    down = std::make_shared<mlx::nn::Linear>(c.intermediate, c.hidden, false);
    registerModule("self_attn", &attention);
    registerModule("input_layernorm", &norm1);
    registerModule("post_attention_layernorm", &norm2);
    registerModule("gate_proj", &gate);
    registerModule("up_proj", &up);
    registerModule("down_proj", &down);
  }
  mlx::Array operator()(const mlx::Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const {
    auto h = mlx::add(x, (*attention)((*norm1)(x), mask, cache));
    auto n = (*norm2)(h);
    return mlx::add(h, (*down)(mlx::multiply(mlx::silu((*gate)(n)), (*up)(n))));
  }
  std::shared_ptr<TinyAttention> attention;
  std::shared_ptr<mlx::nn::RMSNorm> norm1, norm2;
  std::shared_ptr<mlx::nn::Linear> gate, up, down;
};

class TinyLanguageModel : public LanguageModel, public KVCacheDimensionProvider {
 public:
  // Modules need shared ownership before their weights are set.
  static std::shared_ptr<TinyLanguageModel> make(TinyConfig c = {}, uint64_t seed = 7) {
    auto model = std::make_shared<TinyLanguageModel>(c);
    mlx::nn::materialize(*model, seed);
    // Larger output weights so that the next-token distribution is far from uniform.
    model->head->weight = mlx::multiply(model->head->weight, mlx::Array(12.0f));
    return model;
  }
  explicit TinyLanguageModel(TinyConfig c) : config(c) {
    embed = std::make_shared<mlx::nn::Embedding>(c.vocabulary, c.hidden);
    for (int i = 0; i < c.layers; ++i) layers.push_back(std::make_shared<TinyLayer>(c));
    norm = std::make_shared<mlx::nn::RMSNorm>(c.hidden);
    head = std::make_shared<mlx::nn::Linear>(c.hidden, c.vocabulary, false);
    registerModule("embed_tokens", &embed);
    registerModules("layers", &layers);
    registerModule("norm", &norm);
    registerModule("lm_head", &head);
  }
  std::string typeName() const override { return "TinyLanguageModel"; }

  // Chunked prefill: windows of `windowSize` (512 when absent) until one window is left.
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override {
    int64_t window = windowSize.value_or(512);
    LMInput::Text y = input.text;
    while (y.tokens.shape(0) > window) {
      (*this)(mlx::expandDims(mlx::slice(y.tokens, 0, 0, window), 0), &cache);
      ++prefillCalls;
      y = y.slice(window, y.tokens.shape(0), 0);
    }
    return y;
  }

  using LanguageModel::operator();
  mlx::Array operator()(const mlx::Array& inputs, KVCacheList* cache) override {
    ++forwardCalls;
    auto h = (*embed)(inputs);
    std::shared_ptr<KVCache> first = (cache && !cache->empty()) ? cache->front() : nullptr;
    auto mask = createAttentionMask(h, first);
    for (size_t i = 0; i < layers.size(); ++i) {
      std::shared_ptr<KVCache> c = cache ? (*cache)[i] : nullptr;
      h = (*layers[i])(h, mask, c);
    }
    return (*head)((*norm)(h));
  }

  std::vector<int> kvHeads() const override { return std::vector<int>(static_cast<size_t>(config.layers), static_cast<int>(config.kvHeads)); }

  TinyConfig config;
  std::shared_ptr<mlx::nn::Embedding> embed;
  std::vector<std::shared_ptr<TinyLayer>> layers;
  std::shared_ptr<mlx::nn::RMSNorm> norm;
  std::shared_ptr<mlx::nn::Linear> head;
  int forwardCalls = 0;
  int prefillCalls = 0;
};

}  // namespace parlance::testing
