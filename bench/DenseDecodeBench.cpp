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

#include "DecodeFloor.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Models/Qwen3.hpp"

namespace {

using bench::Clock;
using bench::seconds;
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
      const mlx::Shape shape{1, c.kvHeads, kContext, c.headDim};
      caches[i]->update(mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(2000 + i)), mlx::bfloat16),
                        mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(3000 + i)), mlx::bfloat16));
    }

    auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
      std::vector<Array> group;
      for (const char* n : names)
        for (const char* part : {".weight", ".scales", ".biases"}) group.push_back(weights.at(prefix + n + part));
      products.push_back(std::move(group));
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

  void rewind() {
    for (auto& cache : caches)
      if (cache->offset() > kContext) cache->trim(cache->offset() - kContext);
  }
};

void BM_Qwen3DecodeStep(benchmark::State& state) {
  Synthetic s(kConfigs[state.range(0)]);
  int token = 1;
  for (int i = 0; i < 3; ++i) {  // warm caches and the pool
    (*s.model)(Array({token}, {1, 1}), &s.caches);
    s.rewind();
  }
  std::vector<double> steps, floors;
  for (auto _ : state) {
    auto t1 = Clock::now();
    Array logits = (*s.model)(Array({token}, {1, 1}), &s.caches);
    token = static_cast<int>(mlx::argmax(mlx::reshape(logits, {-1}), 0).item<uint32_t>());
    auto t2 = Clock::now();
    for (const auto& group : s.products) benchmark::DoNotOptimize(bench::readArrays(group, 64 << 10));
    auto t3 = Clock::now();
    s.rewind();
    state.SetIterationTime(seconds(t1, t2));
    steps.push_back(seconds(t1, t2));
    floors.push_back(seconds(t2, t3));
  }
  state.counters["weight_GB"] = s.weightBytes / 1e9;
  state.counters["step_ms_median"] = bench::median(steps) * 1e3;
  state.counters["tokens_per_s"] = 1.0 / bench::median(steps);
  state.counters["read_floor_ms"] = bench::median(floors) * 1e3;
  state.counters["step_over_read_floor"] = bench::median(steps) / bench::median(floors);
  state.SetLabel(kNames[state.range(0)]);
}

}  // namespace

BENCHMARK(BM_Qwen3DecodeStep)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
