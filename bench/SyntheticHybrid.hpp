// The synthetic hybrid decoder of the default summary model's architecture (Qwen35, "qwen3_5"),
// at the 2B preset's published size class, laid out as the architecture's defaults and the
// family's larger members suggest (no real configuration file can be had here): hidden 2048, 24 layers
// (18 gated delta, 6 full attention every 4th), MLP 6144, attention 8 heads x 256 with 2 kv heads
// (an output gate doubles q_proj), gated delta 16 key and 16 value heads x 128, a 4-tap
// convolution. Every linear layer and the embedding 4-bit affine, group 64, bfloat16 scales, with
// random codes; the per-head decay and step terms keep the recurrence finite.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "DecodeFloor.hpp"
#include "MLX/Ops.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Models/Qwen35.hpp"

namespace bench {

inline std::string hybridConfig(int64_t vocabulary, bool tied) {
  return R"({"model_type": "qwen3_5", "text_config": {
  "hidden_size": 2048, "num_hidden_layers": 24, "intermediate_size": 6144, "num_attention_heads": 8,
  "num_key_value_heads": 2, "head_dim": 256, "linear_num_key_heads": 16, "linear_num_value_heads": 16,
  "linear_key_head_dim": 128, "linear_value_head_dim": 128, "linear_conv_kernel_dim": 4, "vocab_size": )" +
         std::to_string(vocabulary) + R"(, "tie_word_embeddings": )" + (tied ? "true" : "false") +
         R"(, "full_attention_interval": 4}})";
}

// The model quantized, its weights not yet given.
inline std::shared_ptr<parlance::Qwen35Model> hybridModel(int64_t vocabulary, bool tied) {
  auto model = std::make_shared<parlance::Qwen35Model>(
      parlance::Qwen35Configuration::decode(parlance::ConfigReader::parse(hybridConfig(vocabulary, tied))));
  mlx::nn::quantize(*model, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
  return model;
}

// A random checkpoint for it.
inline mlx::nn::ParameterMap hybridWeights(parlance::Qwen35Model& model) {
  return randomCheckpoint(model, [](const std::string& key, const mlx::Array& a) {
    if (key.ends_with("A_log")) return mlx::full(a.shape(), mlx::Array(std::log(4.0f)), mlx::bfloat16);
    if (key.ends_with("dt_bias")) return mlx::zeros(a.shape(), mlx::bfloat16);
    if (key.ends_with("conv1d.weight"))
      return mlx::astype(mlx::random::normal(a.shape(), mlx::float32, mlx::random::key(3), 0, 0.2f), mlx::bfloat16);
    return mlx::ones(a.shape(), mlx::bfloat16);
  });
}

class SyntheticHybrid {
 public:
  SyntheticHybrid(int64_t vocabulary, bool tied) : model_(hybridModel(vocabulary, tied)), weights_(hybridWeights(*model_)) {
    model_->update(weights_, mlx::nn::Verify::kAll);
    reset();
  }

  const std::shared_ptr<parlance::Qwen35Model>& model() const { return model_; }
  const mlx::nn::ParameterMap& weights() const { return weights_; }
  parlance::KVCacheList& cache() { return cache_; }

  // Tokens after the cached ones; the argmax of the last one's logits.
  int decode(const std::vector<int>& tokens) {
    const auto n = static_cast<int64_t>(tokens.size());
    mlx::Array logits = (*model_)(mlx::Array::fromVector(tokens, {1, n}), &cache_);
    logits = mlx::reshape(mlx::slice(logits, 1, n - 1, n), {-1});
    return static_cast<int>(mlx::argmax(logits, 0).item<uint32_t>());
  }
  // Fresh caches: the recurrent state cannot be cut back to a shorter prefix.
  void reset() { cache_ = model_->newCache(std::nullopt); }

 private:
  std::shared_ptr<parlance::Qwen35Model> model_;
  mlx::nn::ParameterMap weights_;
  parlance::KVCacheList cache_;
};

}  // namespace bench
