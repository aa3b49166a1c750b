// The Parakeet encoder at the published dimensions (24 FastConformer layers of width 1024, about 600
// million int8 weights, random: bench/published_encoder_graph.py builds it into build/bench-models
// once) loaded as the published source lays it out (the generated descriptor of the table's row), on
// every 15 s window a 60-minute call is cut into, as the recognizer runs it: real-time factor at 4
// and 8 threads and peak resident memory. Decoding is not included (one joint step is about 1/500
// of a window's encoder work).
//
// VERBATRIX_BENCH_MINUTES shortens the call (the real-time factor is per audio second, so it
// scales); VERBATRIX_BENCH_LAYERS and VERBATRIX_BENCH_WIDTH shrink the graph for a quick look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "ProcessStatus.hpp"
#include "PublishedBundles.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

// The bundle of the table's Encoder row around the generated graph.
fs::path encoderBundle(int layers, int width) {
  return bench::publishedBundle("parakeet-encoder-" + std::to_string(layers) + "x" + std::to_string(width) + "-int8",
                                "CorvaneInference/parakeet-tdt-0.6b-v3-coreml", "Encoder.mlmodelc",
                                "published_encoder_graph.py", {}, {std::to_string(layers), std::to_string(width)});
}

void BM_PublishedEncoderCall(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int layers = bench::envInt("VERBATRIX_BENCH_LAYERS", 24);
  const int width = bench::envInt("VERBATRIX_BENCH_WIDTH", 1024);
  const double seconds = 60.0 * bench::envInt("VERBATRIX_BENCH_MINUTES", 60);
  const fs::path bundle = encoderBundle(layers, width);
  if (bundle.empty()) {
    state.SkipWithError("the encoder graph could not be built");
    return;
  }
  const auto [encoder, loadSeconds, before] =
      bench::loadForMeasurement(bundle, threads, nn::ComputeUnits::cpuAndNeuralEngine);

  // Log-mel features of a window are roughly unit-variance after the front end's normalisation.
  nn::MultiArray mel({1, 128, 1501}, nn::MultiArrayDataType::float32);
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  float* data = mel.data<float>();
  for (int64_t i = 0; i < mel.count(); ++i) data[i] = normal(random);
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, 1500);
  const nn::DictionaryFeatureProvider input{{"mel", mel}, {"mel_length", length}};

  const int64_t windows = bench::recognizerWindows(seconds);
  double elapsed = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t w = 0; w < windows; ++w) {
      const auto out = encoder.prediction(input);
      frames = static_cast<int64_t>(out.multiArray("encoder_length")->at(0));
      benchmark::DoNotOptimize(out);
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::error_code ec;
  state.counters["threads"] = threads;
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["encoder_frames"] = static_cast<double>(frames);
  state.counters["ms_per_window"] = elapsed * 1000.0 / static_cast<double>(windows);
  state.counters["rtf"] = elapsed / seconds;
  state.counters["audio_s_per_s"] = seconds / elapsed;
  state.counters["load_s"] = loadSeconds;
  state.counters["graph_MB"] = static_cast<double>(fs::file_size(bundle / "encoder-model.int8.onnx", ec)) / 1e6;
  state.counters["peak_MB"] = bench::statusMB("VmHWM");
  state.counters["rss_before_MB"] = before;
  state.SetLabel("load " + bench::loadAverage());
}
BENCHMARK(BM_PublishedEncoderCall)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
