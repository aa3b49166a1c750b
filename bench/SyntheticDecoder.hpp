// The synthetic 2B-class decoder the language-model benchmarks measure: Qwen3 architecture,
// hidden 2048, 28 layers, 16 heads, 8 key/value heads of 128, MLP 6144, vocabulary 151,936, head
// tied to the embedding; random 4-bit affine group-64 weights with bfloat16 scales and biases (as
// an MLX checkpoint stores them), norms of ones in bfloat16.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DecodeFloor.hpp"
#include "MLX/Ops.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Decoder.hpp"

namespace bench {

struct SyntheticDims {
  int64_t hidden = 2048, intermediate = 6144, layers = 28, heads = 16, kvHeads = 8, headDim = 128, vocab = 151936;
};

class SyntheticDecoder {
 public:
  explicit SyntheticDecoder(const SyntheticDims& d = {}) {
    parlance::DecoderRecipe r;
    r.vocabularySize = d.vocab;
    r.hiddenSize = d.hidden;
    r.layers = static_cast<int>(d.layers);
    r.norm = {parlance::NormKind::rms, 1e-6f};
    r.attention.hiddenSize = d.hidden;
    r.attention.heads = d.heads;
    r.attention.kvHeads = d.kvHeads;
    r.attention.headDim = d.headDim;
    r.attention.qkNormEps = 1e-6f;
    r.attention.rope = parlance::RopeSpec();
    r.attention.rope->dims = static_cast<int>(d.headDim);
    r.attention.rope->base = 1000000.0f;
    r.mlp = {d.hidden, d.intermediate, parlance::Activation::silu};
    r.tieWordEmbeddings = true;
    model_ = parlance::DecoderModel::make(r);
    mlx::nn::quantize(*model_, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
    weights_ = randomCheckpoint(*model_, [](const std::string&, const mlx::Array& a) { return mlx::ones(a.shape(), mlx::bfloat16); });
    model_->update(weights_, mlx::nn::Verify::kAll);
    for (int64_t i = 0; i < d.layers; ++i) {
      const std::string layer = "model.layers." + std::to_string(i) + ".";
      add(layer, {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"});
      add(layer, {"self_attn.o_proj"});
      add(layer, {"mlp.gate_proj", "mlp.up_proj"});
      add(layer, {"mlp.down_proj"});
    }
    add("model.", {"embed_tokens"});
    cache_ = model_->newCache(std::nullopt);
  }

  // Tokens after the cached ones; the logits of the last one [vocab].
  mlx::Array logits(const std::vector<int>& tokens) {
    const auto n = static_cast<int64_t>(tokens.size());
    mlx::Array hidden = (*model_->model)(mlx::Array::fromVector(tokens, {1, n}), &cache_);
    if (n > 1) hidden = mlx::slice(hidden, 1, n - 1, n);
    return mlx::reshape(model_->logits(hidden), {-1});
  }
  // The same, returning the argmax.
  int decode(const std::vector<int>& tokens) {
    return static_cast<int>(mlx::argmax(logits(tokens), 0).item<uint32_t>());
  }
  // Keeps the first `from` cached positions.
  void truncate(int from) {
    for (auto& c : cache_) c->trim(c->offset() - from);
  }
  // Plain reads of a step's weight bytes, one parallel job per product as the step runs them.
  void readFloor() const {
    for (const auto& group : products_) benchmark::DoNotOptimize(readArrays(group, 64 << 10));
  }

 private:
  void add(const std::string& prefix, std::initializer_list<const char*> names) {
    std::vector<mlx::Array> group;
    for (const char* n : names)
      for (const char* part : {".weight", ".scales", ".biases"}) group.push_back(weights_.at(prefix + n + part));
    products_.push_back(std::move(group));
  }

  std::shared_ptr<parlance::DecoderModel> model_;
  mlx::nn::ParameterMap weights_;
  std::vector<std::vector<mlx::Array>> products_;
  parlance::KVCacheList cache_;
};

}  // namespace bench
