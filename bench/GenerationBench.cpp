// Host-side work per generated token against the decode step it accompanies, in the same run.
//
// Host work: nucleus sampling over the 151,936-word vocabulary at the summary engine's settings
// (temperature 0.7, top-p 0.8, repetition penalty 1.1), incremental detokenizing with the Qwen3
// tokenizer, tool-call detection and the hand-off to the consumer of the stream; over flat logits
// (a few strong candidates in a broad tail) and peaked ones (one token far ahead). Reference: the
// real decode step of the synthetic 2B-class decoder at a context of 256 (bench/SyntheticDecoder.hpp),
// its median over steps taken between the host rounds.
// Counters `host_share_flat` and `host_share_peaked` are host time per token / step time; the
// target is at most 0.02 for both. The load average is printed with the figures.

#include <benchmark/benchmark.h>

#include <chrono>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ProcessStatus.hpp"
#include "SyntheticDecoder.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using bench::Clock;
using parlance::TokenizerRef;

struct HostTimes {
  double total = 0, penalty = 0, sampling = 0;
  int64_t tokens = 0;
};

// One pass of the host loop over the scripted reply, sampling from `logits` at every token.
void hostPass(const TokenizerRef& tokenizer, const std::vector<int>& script, const mlx::Array& logitsBase, HostTimes& times) {
  parlance::GenerateParameters params;
  params.temperature = 0.7f;
  params.topP = 0.8f;
  params.repetitionPenalty = 1.1f;
  auto sampler = params.sampler();
  auto processor = params.processor();
  processor->prompt(mlx::Array::fromVector(script, {static_cast<int64_t>(script.size())}));
  parlance::NaiveStreamingDetokenizer detokenizer(tokenizer);
  parlance::ToolCallProcessor tools(parlance::ToolCallFormat::json);
  auto [stream, out] = parlance::AsyncStream<parlance::Generation>::make();
  const auto start = Clock::now();
  for (int token : script) {
    const auto t0 = Clock::now();
    mlx::Array logits = processor->process(logitsBase);
    const auto t1 = Clock::now();
    mlx::Array sampled = sampler->sample(logits);
    const auto t2 = Clock::now();
    processor->didSample(sampled);
    benchmark::DoNotOptimize(sampled.data<uint32_t>());
    times.penalty += bench::seconds(t0, t1);
    times.sampling += bench::seconds(t1, t2);
    detokenizer.append(token);  // the scripted token stands for the sampled one
    if (auto piece = detokenizer.next())
      if (auto chunk = tools.processChunk(*piece)) out.yield(parlance::Generation{*chunk});
    benchmark::DoNotOptimize(stream.next());
  }
  times.total += bench::seconds(start, Clock::now());
  times.tokens += static_cast<int64_t>(script.size());
}

void BM_HostWorkPerToken(benchmark::State& state) {
  static bench::SyntheticDecoder decoder;
  const int context = 256;
  std::vector<int> prompt;
  for (int i = 0; i < context; ++i) prompt.push_back(1000 + (i * 7919) % 100000);
  decoder.truncate(0);
  decoder.decode(prompt);
  TokenizerRef tokenizer = platform::tokenizers::Tokenizer::fromFolder(testsupport::depsDir() / "tokenizers/qwen3");
  const std::string text =
      "The meeting covered the quarterly roadmap, hiring for the platform team and the launch date. "
      "Action items: Anna sends the budget draft by Friday; Ben reviews the migration plan.";
  const std::vector<int> script = tokenizer->encode(text, false);
  const mlx::Array flat = mlx::multiply(mlx::random::normal({1, 151936}, mlx::float32, mlx::random::key(3)), mlx::Array(3.0f));
  std::vector<float> peakedValues = flat.toVector<float>();
  peakedValues[4242] += 40.0f;
  const mlx::Array peaked = mlx::Array::fromVector(peakedValues, {1, 151936});

  HostTimes flatTimes, peakedTimes;
  std::vector<double> steps;
  int token = 1;
  for (auto _ : state) {
    hostPass(tokenizer, script, flat, flatTimes);
    hostPass(tokenizer, script, peaked, peakedTimes);
    for (int i = 0; i < 8; ++i) {
      const auto t0 = Clock::now();
      mlx::Array logits = decoder.logits({token});
      token = static_cast<int>(mlx::argmax(logits, 0).item<uint32_t>());
      steps.push_back(bench::seconds(t0, Clock::now()));
      decoder.truncate(context);
    }
  }
  const double step = bench::median(steps);
  auto perToken = [](double seconds, const HostTimes& t) { return seconds / static_cast<double>(t.tokens); };
  state.counters["decode_step_ms"] = step * 1e3;
  state.counters["sampling_us_flat"] = 1e6 * perToken(flatTimes.sampling, flatTimes);
  state.counters["sampling_us_peaked"] = 1e6 * perToken(peakedTimes.sampling, peakedTimes);
  state.counters["penalty_us"] = 1e6 * perToken(flatTimes.penalty, flatTimes);
  state.counters["host_us_flat"] = 1e6 * perToken(flatTimes.total, flatTimes);
  state.counters["host_us_peaked"] = 1e6 * perToken(peakedTimes.total, peakedTimes);
  state.counters["host_share_flat"] = perToken(flatTimes.total, flatTimes) / step;
  state.counters["host_share_peaked"] = perToken(peakedTimes.total, peakedTimes) / step;
  state.SetLabel("load average " + bench::loadAverage());
}

}  // namespace

BENCHMARK(BM_HostWorkPerToken)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
