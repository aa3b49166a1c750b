// The end-of-utterance recognizer's streaming encoder at the published dimensions (17 cache-aware
// FastConformer layers of width 512, about 110 million float32 weights, random:
// bench/published_encoder_graph.py --streaming builds it into build/bench-models once), loaded as
// the published source lays it out (the table row's descriptor, the pre-cache joined by the
// runtime's adapter), stepped over a stream as the recognizer steps it (16 new mel frames after the
// 9 before them, every 160 ms) with its caches carried as the recognizer carries them, at 1 and 2
// threads: time per step against the 160 ms of audio it advances by (realtime_fraction: under 1
// keeps up), with the encoder frames each step gives and the peak resident memory. The decoder is
// not included.
//
// VERBATRIX_BENCH_CHUNKS sets the steps run (default 125, 20 s of stream);
// VERBATRIX_BENCH_LAYERS and VERBATRIX_BENCH_WIDTH shrink the graph for a quick look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "CorvaneAudio/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "ProcessStatus.hpp"
#include "PublishedBundles.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

// The bundle of the table's streaming_encoder row around the generated graph (the cache shapes
// follow a shrunken graph's).
fs::path encoderBundle(int layers, int width) {
  return bench::publishedBundle(
      "eou-encoder-" + std::to_string(layers) + "x" + std::to_string(width),
      "CorvaneInference/parakeet-realtime-eou-120m-coreml/160ms", "streaming_encoder.mlmodelc",
      "published_encoder_graph.py", {"--streaming"}, {std::to_string(layers), std::to_string(width)},
      [&](nlohmann::json& descriptor) {
        for (auto& input : descriptor["inputs"]) {
          if (input["name"] == "cache_last_channel") input["shape"] = {layers, 1, 70, width};
          if (input["name"] == "cache_last_time") input["shape"] = {layers, 1, width, 8};
        }
      });
}

void BM_EouEncoderChunk(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int layers = bench::envInt("VERBATRIX_BENCH_LAYERS", 17);
  const int width = bench::envInt("VERBATRIX_BENCH_WIDTH", 512);
  const int chunks = bench::envInt("VERBATRIX_BENCH_CHUNKS", 125);
  const fs::path bundle = encoderBundle(layers, width);
  if (bundle.empty()) {
    state.SkipWithError("the encoder graph could not be built");
    return;
  }
  const auto [encoder, loadSeconds, before] = bench::loadForMeasurement(bundle, threads);
  const auto size = corvane::streamingEncoderGeometry(encoder.modelDescription(), corvane::StreamingChunkSize::ms160);

  // Log-mel values of speech lie around -5 with a spread of a few units.
  nn::MultiArray mel({1, 128, size.melFrames}, nn::MultiArrayDataType::float32);
  std::mt19937 random(7);
  std::normal_distribution<float> normal(-5.0f, 3.0f);
  float* data = mel.data<float>();
  for (int64_t i = 0; i < mel.count(); ++i) data[i] = normal(random);
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, static_cast<double>(size.melFrames));
  nn::MultiArray preCache({1, 128, size.preCacheSize}, nn::MultiArrayDataType::float32);
  nn::MultiArray channel({layers, 1, 70, width}, nn::MultiArrayDataType::float32);
  nn::MultiArray time({layers, 1, width, 8}, nn::MultiArrayDataType::float32);
  nn::MultiArray channelLength({1}, nn::MultiArrayDataType::int32);
  int64_t frames = 0;
  const auto step = [&] {
    const auto out = encoder.prediction(nn::DictionaryFeatureProvider{{"audio_signal", mel},
                                                                      {"audio_length", length},
                                                                      {"pre_cache", preCache},
                                                                      {"cache_last_channel", channel},
                                                                      {"cache_last_time", time},
                                                                      {"cache_last_channel_len", channelLength}});
    preCache = *out.multiArray("new_pre_cache");
    channel = *out.multiArray("new_cache_last_channel");
    time = *out.multiArray("new_cache_last_time");
    channelLength = *out.multiArray("new_cache_last_channel_len");
    frames = out.multiArray("encoded_output")->shape()[2];
  };
  for (int i = 0; i < 5; ++i) step();  // the caches filled, the runtime's buffers made

  double elapsed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < chunks; ++c) step();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double perChunkMs = elapsed * 1000.0 / chunks;
  std::error_code ec;
  state.counters["threads"] = threads;
  state.counters["chunks"] = chunks;
  state.counters["encoder_frames"] = static_cast<double>(frames);
  state.counters["ms_per_chunk"] = perChunkMs;
  // A step starts every shift (160 ms): the share of a core's real time the encoder takes.
  state.counters["shift_ms"] = static_cast<double>(size.shiftSamples) / 16.0;
  state.counters["realtime_fraction"] = perChunkMs * 16.0 / static_cast<double>(size.shiftSamples);
  state.counters["load_s"] = loadSeconds;
  state.counters["graph_MB"] = static_cast<double>(fs::file_size(bundle / "encoder.onnx", ec)) / 1e6;
  state.counters["peak_MB"] = bench::statusMB("VmHWM");
  state.counters["rss_before_MB"] = before;
  state.SetLabel("load " + bench::loadAverage());
}
BENCHMARK(BM_EouEncoderChunk)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
