// Streaming Sortformer's own work while audio plays: log-mel features, window cutting, the state
// update (FIFO, speaker cache and its compression) and the timeline, with fixture models that do
// next to nothing (build/fixtures, made by the build_onnx_fixtures test step). Audio arrives in
// 20 ms blocks, as from a microphone.
//
// The reference, measured in the same run, is the model's own cost: as many model runs as the
// stream made, on inputs of the same shapes, timed alone. own_cpu_percent = (CPU of the stream -
// CPU of those runs) / seconds of audio, as a percentage of one core (target: under 1 %).
// BM_SortformerTwoHourStream streams two hours with the timeline keeping ten minutes of
// probabilities and reports resident memory after ten minutes and at the end (flat is the goal).
// load_average is the machine's one-minute load when the case ends: other work shares the cores.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace corvane;
namespace nn = platform::nn;
constexpr int kRate = 16000;
constexpr std::size_t kBlock = 320;  // 20 ms

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double loadAverage() {
  double one = NAN;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// 30 s of four speakers taking turns as tones at their bands' centres (fixture tones.json) over
// faint noise, repeated as long as needed.
const std::vector<float>& cycle() {
  static const std::vector<float> audio = [] {
    std::ifstream in(testsupport::fixturesDir() / "sortformer-variants" / "tones.json");
    const auto freqs = nlohmann::json::parse(in)["frequencies"].get<std::vector<double>>();
    std::vector<float> out(30 * kRate);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      const auto speaker = static_cast<std::size_t>(t / 7.5);
      const bool speaking = std::fmod(t, 7.5) < 5.5;
      out[i] = noise(rng) + (speaking ? 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * freqs[speaker] * t)) : 0);
    }
    return out;
  }();
  return audio;
}

SortformerModels fixtureModels(const SortformerConfig& config) {
  nn::ModelConfiguration oneThread;
  oneThread.computeUnits = nn::ComputeUnits::cpuOnly;
  oneThread.intraOpThreads = 1;
  const auto bundle = testsupport::fixturesDir() / "sortformer-repo" / "sortformer" / "SortformerV2.mlmodelc";
  return SortformerModels(config, nn::Model::load(bundle, oneThread), 0);
}

// Streams `seconds` of audio; `onMinute` sees every minute mark. Returns the windows run.
std::int64_t streamFor(SortformerDiarizer& d, double seconds, const std::function<void(int)>& onMinute = {}) {
  const auto& audio = cycle();
  const auto total = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t at = 0; at < total; at += kBlock) {
    d.processSamples(std::span<const float>(audio).subspan(at % audio.size(), kBlock));
    if (onMinute && (at + kBlock) % (60 * kRate) < kBlock) onMinute(static_cast<int>((at + kBlock) / (60 * kRate)));
  }
  d.finish();
  return (d.numFramesProcessed() + d.config().chunkLen - 1) / d.config().chunkLen;
}

void BM_SortformerStreamingOwnWork(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const SortformerConfig config = SortformerConfig::default_();
  SortformerPostProcessingConfig post;
  post.maxStoredFrames = 7500;
  const SortformerModels models = fixtureModels(config);
  double stream = 0, model = 0;
  std::int64_t windows = 0;
  for (auto _ : state) {
    SortformerDiarizer d(config, post);
    d.initialize(models);
    const double start = processCpuSeconds();
    windows = streamFor(d, seconds);
    stream = processCpuSeconds() - start;

    // The reference: the model alone, as often, on steady-state inputs.
    const std::vector<float> chunk(static_cast<std::size_t>(config.chunkMelFrames() * 128), -5.0f);
    const std::vector<float> cache(static_cast<std::size_t>(config.spkcacheLen * 512), 0.5f);
    const std::vector<float> fifo(static_cast<std::size_t>(config.fifoLen * 512), 0.5f);
    const double modelStart = processCpuSeconds();
    for (std::int64_t i = 0; i < windows; ++i) {
      auto out = models.runMainModel(chunk, config.chunkMelFrames(), cache, config.spkcacheLen, fifo, 35, config);
      benchmark::DoNotOptimize(out.predictions.data());
    }
    model = processCpuSeconds() - modelStart;
  }
  state.counters["audio_seconds"] = seconds;
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["stream_cpu_percent"] = 100.0 * stream / seconds;
  state.counters["model_cpu_percent"] = 100.0 * model / seconds;
  state.counters["own_cpu_percent"] = 100.0 * (stream - model) / seconds;
  state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_SortformerStreamingOwnWork)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SortformerTwoHourStream(benchmark::State& state) {
  const SortformerConfig config = SortformerConfig::default_();
  SortformerPostProcessingConfig post;
  post.maxStoredFrames = 7500;  // ten minutes of probabilities
  const SortformerModels models = fixtureModels(config);
  double atTen = 0, atEnd = 0, peak = 0;
  for (auto _ : state) {
    SortformerDiarizer d(config, post);
    d.initialize(models);
    streamFor(d, 7200, [&](int minute) {
      if (minute == 10) atTen = bench::statusMB("VmRSS");
    });
    atEnd = bench::statusMB("VmRSS");
    peak = bench::statusMB("VmHWM");
  }
  state.counters["rss_10min_MB"] = atTen;
  state.counters["rss_2h_MB"] = atEnd;
  state.counters["growth_MB"] = atEnd - atTen;
  state.counters["peak_MB"] = peak;
  state.counters["load_average"] = loadAverage();
}
BENCHMARK(BM_SortformerTwoHourStream)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
