// The streaming Sortformer v2 at the published dimensions (18 FastConformer layers of width 512
// and 18 Transformer layers of width 192, about 124 million float32 weights, random:
// bench/published_encoder_graph.py --sortformer builds it once into build/bench-models), loaded
// for each of the three presets as the published source lays it out (the table row's bundle, the
// one graph shared, the runtime's adapter cutting cache and FIFO), and run on a steady-state chunk:
// a full window (112 feature frames, or 3048 = 30.5 s for the high-latency preset), a full speaker
// cache of 188 frames and a full FIFO. Per preset at 1 and 2 threads: the time per chunk against
// the audio the chunk advances by (its core, 0.48 s or 27.2 s; realtime_fraction under 1 keeps
// up) and the peak resident memory.
//
// VERBATRIX_BENCH_CHUNKS sets the chunks timed per preset (default 8; 2 for the high-latency one);
// VERBATRIX_BENCH_LAYERS takes fewer FastConformer layers for a quick look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerModels.hpp"
#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "ProcessStatus.hpp"
#include "PublishedBundles.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using corvane::ModelNames::Sortformer::Variant;

std::vector<float> noise(std::size_t count, float mean, float spread, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(mean, spread);
  std::vector<float> values(count);
  for (float& v : values) v = normal(random);
  return values;
}

void BM_SortformerPublishedChunk(benchmark::State& state) {
  const auto variant = static_cast<Variant>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int layers = bench::envInt("VERBATRIX_BENCH_LAYERS", 18);
  const int chunks = bench::envInt("VERBATRIX_BENCH_CHUNKS", variant == Variant::nvidiaHighLatency ? 2 : 8);
  const std::string bundleName(corvane::ModelNames::Sortformer::fileName(variant));
  const fs::path bundle = bench::publishedBundle(
      "sortformer-v2-" + std::to_string(layers) + "x512", "CorvaneInference/diar-streaming-sortformer-coreml",
      bundleName, "published_encoder_graph.py", {"--sortformer"}, {std::to_string(layers), "512"});
  if (bundle.empty()) {
    state.SkipWithError("the Sortformer graph could not be built");
    return;
  }
  const corvane::SortformerConfig config = corvane::ModelNames::Sortformer::defaultConfiguration(variant);
  auto [model, loadSeconds, before] = bench::loadForMeasurement(bundle, threads);
  const corvane::SortformerModels models(config, std::move(model), 0);

  const int64_t window = config.chunkMelFrames();
  constexpr int64_t D = corvane::SortformerConfig::preEncoderDims;
  // Log-mel values of speech and frame embeddings of unit spread.
  const auto chunk = noise(static_cast<std::size_t>(window * corvane::SortformerConfig::melFeatures), -5.0f, 3.0f, 1);
  const auto cache = noise(static_cast<std::size_t>(config.spkcacheLen * D), 0.0f, 1.0f, 2);
  const auto fifo = noise(static_cast<std::size_t>(config.fifoLen * D), 0.0f, 1.0f, 3);
  const auto step = [&] {
    return models.runMainModel(chunk, window, cache, config.spkcacheLen, fifo, config.fifoLen, config);
  };
  const int64_t frames = static_cast<int64_t>(step().predictions.size()) / config.numSpeakers;  // warm-up

  double elapsed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < chunks; ++c) benchmark::DoNotOptimize(step());
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double perChunk = elapsed / chunks;
  const double chunkSeconds = static_cast<double>(config.coreFrames() * config.melStride) / config.sampleRate;
  std::error_code ec;
  state.counters["threads"] = threads;
  state.counters["chunks"] = chunks;
  state.counters["window_s"] = static_cast<double>(window * config.melStride) / config.sampleRate;
  state.counters["chunk_s"] = chunkSeconds;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["s_per_chunk"] = perChunk;
  state.counters["realtime_fraction"] = perChunk / chunkSeconds;
  state.counters["load_s"] = loadSeconds;
  state.counters["graph_MB"] = static_cast<double>(fs::file_size(bundle / "diar_streaming_sortformer_4spk-v2.onnx", ec)) / 1e6;
  state.counters["peak_MB"] = bench::statusMB("VmHWM");
  state.counters["rss_before_MB"] = before;
  state.SetLabel(bundleName + ", load " + bench::loadAverage());
}
BENCHMARK(BM_SortformerPublishedChunk)
    ->ArgsProduct({{static_cast<int64_t>(Variant::default_), static_cast<int64_t>(Variant::nvidiaLowLatency),
                    static_cast<int64_t>(Variant::nvidiaHighLatency)},
                   {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
