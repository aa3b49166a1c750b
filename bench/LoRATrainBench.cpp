// One LoRA training step of a synthetic 0.5B-class 4-bit model (24 attention layers of width 896,
// a 151,936-entry tied vocabulary) with rank-8 adapters on the last 16 layers, batch 4 x 256
// tokens: the step (forward with the gradient recorded, backward, Adam update) against three
// forward passes of the same batch measured in the same run, the usual cost of a backward pass.
// step_over_3_forward near 1 is the target.

#include <benchmark/benchmark.h>

#include <random>

#include "DecodeFloor.hpp"
#include "MLX/Ops.hpp"
#include "MLX/nn/Layers.hpp"
#include "MLX/nn/Optimizers.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/LoRA/LoRATrain.hpp"
#include "Parlance/Models/Qwen35.hpp"

namespace {

using bench::Clock;
using bench::seconds;
using mlx::Array;

// full_attention_interval 1: every layer is an attention layer, a plain dense decoder.
const char* kConfig = R"({"model_type": "qwen3_5", "text_config": {
  "hidden_size": 896, "num_hidden_layers": 24, "intermediate_size": 4864, "num_attention_heads": 14,
  "num_key_value_heads": 2, "head_dim": 64, "linear_num_key_heads": 2, "linear_num_value_heads": 2,
  "linear_key_head_dim": 64, "linear_value_head_dim": 64, "vocab_size": 151936, "tie_word_embeddings": true,
  "full_attention_interval": 1}})";

void BM_LoRATrainingStep(benchmark::State& state) {
  auto model = std::make_shared<parlance::Qwen35Model>(parlance::Qwen35Configuration::decode(parlance::ConfigReader::parse(kConfig)));
  mlx::nn::quantize(*model, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
  model->update(bench::randomCheckpoint(*model, [](const std::string&, const Array& a) { return mlx::ones(a.shape(), mlx::bfloat16); }),
                mlx::nn::Verify::kAll);
  parlance::LoRAConfiguration config;
  config.numLayers = 16;
  config.loraParameters.rank = 8;
  parlance::LoRAContainer::from(*model, config);

  constexpr int64_t kRows = 4, kTokens = 256;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> id(0, 151935);
  std::vector<int> all(static_cast<size_t>(kRows * (kTokens + 1)));
  for (int& v : all) v = id(rng);
  const Array tokens = Array::fromVector(all, {kRows, kTokens + 1});
  const Array inputs = mlx::slice(tokens, {0, 0}, {kRows, kTokens}), targets = mlx::slice(tokens, {0, 1}, {kRows, kTokens + 1});
  const Array lengths = mlx::full({kRows}, Array(static_cast<int>(kTokens + 1)), mlx::int32);
  mlx::nn::Adam adam(1e-4f);

  double forward = 1e30, step = 1e30;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(parlance::LoRATrain::loss(*model, inputs, targets, lengths));
      forward = std::min(forward, seconds(t0, Clock::now()));
      t0 = Clock::now();
      auto r = mlx::nn::valueAndGrad(*model, [&] {
        auto [l, n] = parlance::LoRATrain::loss(*model, inputs, targets, lengths);
        return std::vector<Array>{l, n};
      });
      adam.update(*model, r.gradients);
      step = std::min(step, seconds(t0, Clock::now()));
    }
  }
  state.counters["forward_s"] = forward;
  state.counters["step_s"] = step;
  state.counters["step_over_3_forward"] = step / (3 * forward);
}
BENCHMARK(BM_LoRATrainingStep)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
