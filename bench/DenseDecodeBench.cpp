// One decode step of the reference dense decoder (Qwen3, "qwen3") as a
// synthetic 4-bit model with random weights, at two published size classes,
// against the plain read of the step's weight bytes measured in the same run.
//
// Sizes (tied head, vocabulary 151,936, heads of 128, 8 kv heads, 4-bit affine,
// group 64, bfloat16 scales):
//   1.7B: hidden 2048, 28 layers, MLP 6144, 16 query heads;
//   4B:   hidden 2560, 36 layers, MLP 9728, 32 query heads.
//
// BM_Qwen3DecodeStep/<size>: one token at 1,000 tokens of context through
// Qwen3Model with its
//   caches, against the plain read of its weight bytes in the jobs the step
//   runs (q|k|v, o, gate|up, down per layer, then the head), read_floor_ms.
//   step_over_read_floor is the figure to watch (1 would be a step that costs
//   no more than reading its weights once).

#include <benchmark/benchmark.h>

#include "DecodeStep.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Models/Qwen3.hpp"

namespace {

using mlx::Array;

constexpr int64_t kContext = 1000;

const char* kConfigs[] = {
    R"({"hidden_size": 2048, "num_hidden_layers": 28, "intermediate_size": 6144, "num_attention_heads": 16,
        "num_key_value_heads": 8, "head_dim": 128, "rms_norm_eps": 1e-6, "vocab_size": 151936, "tie_word_embeddings": true})",
    R"({"hidden_size": 2560, "num_hidden_layers": 36, "intermediate_size": 9728, "num_attention_heads": 32,
        "num_key_value_heads": 8, "head_dim": 128, "rms_norm_eps": 1e-6, "vocab_size": 151936, "tie_word_embeddings": true})",
};
const char* kNames[] = {"1.7B", "4B"};

struct Synthetic {
  std::shared_ptr<parlance::Qwen3Model> model;
  parlance::KVCacheList caches;
  std::vector<std::vector<Array>> products;  // weight bytes of each job of a step, in step order
  double weightBytes = 0;

  explicit Synthetic(const char* config) {
    model = std::make_shared<parlance::Qwen3Model>(parlance::Qwen3Configuration::decode(parlance::ConfigReader::parse(config)));
    mlx::nn::quantize(*model, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
    auto weights =
        bench::randomCheckpoint(*model, [](const std::string&, const Array& a) { return mlx::ones(a.shape(), mlx::bfloat16); });
    model->update(weights, mlx::nn::Verify::kAll);
    for (const auto& [_, a] : weights) weightBytes += static_cast<double>(a.nbytes());

    const auto& c = model->configuration;
    caches = model->newCache(std::nullopt);
    for (size_t i = 0; i < caches.size(); ++i) {
      const mlx::Shape shape{1, c.kvHeads, kContext, c.headDim()};
      caches[i]->update(mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(2000 + i)), mlx::bfloat16),
                        mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(3000 + i)), mlx::bfloat16));
    }

    auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
      products.push_back(bench::quantizedJob(weights, prefix, names));
    };
    for (int64_t l = 0; l < c.hiddenLayers; ++l) {
      const std::string p = "model.layers." + std::to_string(l) + ".";
      add(p + "self_attn.", {"q_proj", "k_proj", "v_proj"});
      add(p + "self_attn.", {"o_proj"});
      add(p + "mlp.", {"gate_proj", "up_proj"});
      add(p + "mlp.", {"down_proj"});
    }
    add("model.", {"embed_tokens"});
  }

};

void BM_Qwen3DecodeStep(benchmark::State& state) {
  Synthetic s(kConfigs[state.range(0)]);
  bench::decodeAgainstFloor(state, *s.model, s.caches, s.products, s.weightBytes, kContext);
  state.SetLabel(kNames[state.range(0)]);
}

}  // namespace

BENCHMARK(BM_Qwen3DecodeStep)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
