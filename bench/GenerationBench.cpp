// Host-side work per generated token next to the decode step it accompanies, in the same run.
//
// Host work: nucleus sampling over a 151,936-word vocabulary at the summary engine's settings,
// the repetition penalty, incremental detokenizing with the Qwen3 tokenizer, tool-call detection
// and the hand-off to the consumer of the stream. Reference: a chain of 4-bit 2048 x 6144
// quantized matrix-vector products with the weight bytes of a 2B-class decoder step (137
// products over 16 distinct matrices, so the weights stream from memory as in a real step).
// Counter `host_share` is host time / reference time; the target is at most 0.02.

#include <benchmark/benchmark.h>

#include <chrono>

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/Random.hpp"
#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using parlance::TokenizerRef;

struct Reference {
  std::vector<mlx::QuantizedMatrix> up, down;  // [6144, 2048] and [2048, 6144]
  Reference() {
    for (int i = 0; i < 8; ++i) {
      up.push_back(mlx::quantize(mlx::random::normal({6144, 2048}, mlx::float32, mlx::random::key(2 * i)), 64, 4));
      down.push_back(mlx::quantize(mlx::random::normal({2048, 6144}, mlx::float32, mlx::random::key(2 * i + 1)), 64, 4));
    }
  }
  // 137 products of a 2048 x 6144 matrix: the weight bytes of one 2B-class decode step.
  double step() const {
    auto start = Clock::now();
    mlx::Array x = mlx::ones({1, 2048});
    for (int i = 0; i < 137; ++i) {
      const auto& m = (i % 2 == 0) ? up[static_cast<size_t>(i / 2) % up.size()] : down[static_cast<size_t>(i / 2) % down.size()];
      x = mlx::quantizedMatmul(x, m.weight, m.scales, m.biases, true, 64, 4);
      x = mlx::multiply(x, mlx::Array(1e-3f));
    }
    benchmark::DoNotOptimize(x.data<float>());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void BM_HostWorkPerToken(benchmark::State& state) {
  static Reference reference;
  TokenizerRef tokenizer = platform::tokenizers::Tokenizer::fromFolder(testsupport::depsDir() / "tokenizers/qwen3");
  const std::string text =
      "The meeting covered the quarterly roadmap, hiring for the platform team and the launch date. "
      "Action items: Anna sends the budget draft by Friday; Ben reviews the migration plan.";
  auto script = tokenizer->encode(text, false);
  // Logits spread like a language model's: a few strong candidates over a broad low tail.
  mlx::Array logitsBase = mlx::multiply(mlx::random::normal({1, 151936}, mlx::float32, mlx::random::key(3)), mlx::Array(3.0f));
  parlance::GenerateParameters params;
  params.temperature = 0.7f;
  params.topP = 0.8f;
  params.repetitionPenalty = 1.1f;

  double hostSeconds = 0, referenceSeconds = 0, penalty = 0, sampling = 0;
  int64_t tokens = 0;
  for (auto _ : state) {
    auto sampler = params.sampler();
    auto processor = params.processor();
    processor->prompt(mlx::Array::fromVector(script, {static_cast<int64_t>(script.size())}));
    parlance::StreamingDetokenizer detokenizer(tokenizer);
    parlance::ToolCallProcessor tools(parlance::ToolCallFormat::json);
    auto [stream, out] = parlance::AsyncStream<parlance::Generation>::make();
    auto start = Clock::now();
    for (int token : script) {
      auto t0 = Clock::now();
      mlx::Array logits = processor->process(logitsBase);
      auto t1 = Clock::now();
      mlx::Array sampled = sampler->sample(logits);
      auto t2 = Clock::now();
      processor->didSample(sampled);
      benchmark::DoNotOptimize(sampled.data<uint32_t>());
      penalty += std::chrono::duration<double>(t1 - t0).count();
      sampling += std::chrono::duration<double>(t2 - t1).count();
      detokenizer.append(token);  // the scripted token stands for the sampled one
      if (auto piece = detokenizer.next())
        if (auto chunk = tools.processChunk(*piece)) out.yield(parlance::Generation{*chunk});
      benchmark::DoNotOptimize(stream.next());
    }
    hostSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    tokens += static_cast<int64_t>(script.size());
    referenceSeconds += reference.step();
  }
  state.counters["penalty_us"] = 1e6 * penalty / static_cast<double>(tokens);
  state.counters["sampling_us"] = 1e6 * sampling / static_cast<double>(tokens);
  state.counters["host_us_per_token"] = 1e6 * hostSeconds / static_cast<double>(tokens);
  state.counters["decode_step_us"] = 1e6 * referenceSeconds / static_cast<double>(state.iterations());
  state.counters["host_share"] = (hostSeconds / static_cast<double>(tokens)) / (referenceSeconds / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_HostWorkPerToken)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
