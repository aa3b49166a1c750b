// Qwen3-ASR 0.6B at the published dimensions (random int8 weights: bench/qwen3_published_graphs.py
// builds the encoder and decoder into build/bench-models once), loaded as the published source lays
// them out (the table's descriptors over the runtime's adapters), on espeak-ng speech:
// - BM_Qwen3Encoder: the per-second calls the recognizer makes, at 2 and 4 threads: ms per audio
//   second and peak memory.
// - BM_Qwen3EncoderWindows: the same audio in whole 8 s windows (one call each, the span of attention
//   the model was trained with): ms per audio second and its ratio to the per-second calls' in the
//   same run, and how far the per-second features are from the whole-window ones (relative RMS difference over all frames, and that of the worst frame).
//   With random weights this measures what the shorter span changes in the graph, not in accuracy.
// - BM_Qwen3Decoder: a prompt of the audio's frames (15 + 13 per second) in one call, then single
//   steps, at 2 and 4 threads: prefill seconds, tokens per second, decoder seconds per audio second
//   and peak memory.
//
// VERBATRIX_BENCH_SECONDS (16) sets the audio's length, VERBATRIX_BENCH_TOKENS (32) the steps;
// VERBATRIX_BENCH_ENCODER_LAYERS (18) and VERBATRIX_BENCH_DECODER_LAYERS (28) shrink the graphs for a
// quick look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"
#include "ProcessStatus.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBands = 128;
constexpr int64_t kHidden = 1024;
constexpr int64_t kWindowSeconds = 8;

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Models {
  fs::path encoder;  // the row's bundles
  fs::path decoder;
  fs::path windows;  // a plain bundle over the encoder graph that takes up to 8 s at once
};

// The graphs, built once, in bundles with the table's descriptors.
const Models& models() {
  static const Models built = [] {
    const int encoderLayers = envInt("VERBATRIX_BENCH_ENCODER_LAYERS", 18);
    const int decoderLayers = envInt("VERBATRIX_BENCH_DECODER_LAYERS", 28);
    const fs::path root = testsupport::binaryDir() / "bench-models" /
                          ("qwen3-asr-" + std::to_string(encoderLayers) + "x" + std::to_string(decoderLayers) + "-int8");
    Models m{root / "qwen3_asr_audio_encoder.mlmodelc", root / "qwen3_asr_decoder_stateful.mlmodelc",
             root / "EncoderWindows.mlmodelc"};
    const fs::path encoderGraph = m.encoder / "encoder.int8.onnx";
    const fs::path decoderGraph = m.decoder / "decoder.int8.onnx";
    if (!fs::exists(encoderGraph) || !fs::exists(decoderGraph)) {
      fs::create_directories(m.encoder);
      fs::create_directories(m.decoder);
      const fs::path script = testsupport::sourceDir() / "bench/qwen3_published_graphs.py";
      if (testsupport::runTool({testsupport::kPython, script.string(), encoderGraph.string(), decoderGraph.string(),
                                std::to_string(encoderLayers), std::to_string(decoderLayers)}) != 0)
        return Models{};
    }
    const auto source = platform::modelhub::publishedSource("CorvaneInference/qwen3-asr-0.6b-coreml/f32");
    if (!source) return Models{};
    for (const auto& b : source->bundles) {
      if (b.name == m.encoder.filename()) std::ofstream(m.encoder / "coremldata.bin") << platform::modelhub::generatedDescriptor(b, "encoder.int8.onnx");
      if (b.name == m.decoder.filename()) std::ofstream(m.decoder / "coremldata.bin") << platform::modelhub::generatedDescriptor(b, "decoder.int8.onnx");
    }
    fs::create_directories(m.windows);
    std::error_code ec;
    if (!fs::exists(m.windows / "encoder.int8.onnx")) fs::create_hard_link(encoderGraph, m.windows / "encoder.int8.onnx", ec);
    std::ofstream(m.windows / "coremldata.bin") << R"({"format": "onnx-bundle", "version": 1, "graph": "encoder.int8.onnx",
  "inputs": [{"name": "mel", "dataType": "float32", "shape": [1, 128, 800], "sizeRanges": [[1, 1], [128, 128], [100, 800]]}],
  "outputs": [{"name": "audio_features", "dataType": "float32"}]})";
    return m;
  }();
  return built;
}

// `seconds` of espeak-ng speech (repeated), as the recognizer's log-mel: band-major, 100 frames a second.
std::vector<float> speechMel(int64_t seconds) {
  static std::vector<float> mel;
  if (static_cast<int64_t>(mel.size()) == kBands * 100 * seconds) return mel;
  testsupport::TempDir dir;
  const fs::path wav = dir.path() / "speech.wav";
  testsupport::speakVoiceToWav("The quarterly figures are in, and the new office opens on the third of May. "
                               "Please send the slides before Thursday so that everyone can read them.",
                               false, 16000, wav);
  const std::vector<float> speech = testsupport::readWav16(wav).mono();
  std::vector<float> audio(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  mel.assign(static_cast<size_t>(kBands * 100 * seconds), 0.0f);
  platform::features::WhisperMelSpectrogram(platform::features::MelOptions::qwen3()).compute(audio, mel);
  return mel;
}

// Frames [first, first + count) of the band-major spectrogram of `total` frames as [1, 128, count].
nn::MultiArray melInput(const std::vector<float>& mel, int64_t total, int64_t first, int64_t count) {
  nn::MultiArray input({1, kBands, count}, nn::MultiArrayDataType::float32);
  float* data = input.data<float>();
  for (int64_t b = 0; b < kBands; ++b)
    for (int64_t i = 0; i < count; ++i) data[b * count + i] = mel[static_cast<size_t>(b * total + first + i)];
  return input;
}

nn::Model load(const fs::path& bundle, int threads) {
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuOnly;
  configuration.intraOpThreads = threads;
  return nn::Model::load(bundle, configuration);
}

// The per-second features of the whole audio, one call per second.
std::vector<float> perSecond(const nn::Model& encoder, const std::vector<float>& mel, int64_t seconds) {
  std::vector<float> features;
  for (int64_t s = 0; s < seconds; ++s) {
    const auto out = encoder.prediction(nn::DictionaryFeatureProvider{{"mel_input", melInput(mel, seconds * 100, s * 100, 100)}});
    const auto values = out.multiArray("audio_features")->toFloatVector();
    features.insert(features.end(), values.begin(), values.end());
  }
  return features;
}

void BM_Qwen3Encoder(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t seconds = envInt("VERBATRIX_BENCH_SECONDS", 16);
  if (models().encoder.empty()) return state.SkipWithError("the graphs could not be built");
  const std::vector<float> mel = speechMel(seconds);
  bench::resetPeakResident();
  const nn::Model encoder = load(models().encoder, threads);
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(perSecond(encoder, mel, seconds));
    elapsed = since(start);
  }
  state.counters["threads"] = threads;
  state.counters["ms_per_audio_s"] = elapsed * 1000.0 / static_cast<double>(seconds);
  state.counters["peak_MB"] = bench::statusMB("VmHWM");
  state.SetLabel("load " + bench::loadAverage());
}
BENCHMARK(BM_Qwen3Encoder)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Qwen3EncoderWindows(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t seconds = envInt("VERBATRIX_BENCH_SECONDS", 16);
  if (models().encoder.empty()) return state.SkipWithError("the graphs could not be built");
  const std::vector<float> mel = speechMel(seconds);
  const nn::Model encoder = load(models().encoder, threads);
  const nn::Model windows = load(models().windows, threads);
  const auto splitStart = Clock::now();
  const std::vector<float> split = perSecond(encoder, mel, seconds);
  const double splitSeconds = since(splitStart);
  std::vector<float> whole;
  double elapsed = 0;
  for (auto _ : state) {
    whole.clear();
    const auto start = Clock::now();
    for (int64_t s = 0; s < seconds; s += kWindowSeconds) {
      const int64_t length = std::min(kWindowSeconds, seconds - s);
      const auto out = windows.prediction(nn::DictionaryFeatureProvider{{"mel", melInput(mel, seconds * 100, s * 100, length * 100)}});
      const auto values = out.multiArray("audio_features")->toFloatVector();
      whole.insert(whole.end(), values.begin(), values.end());
    }
    elapsed = since(start);
  }
  if (whole.size() != split.size()) return state.SkipWithError("the two ways give different frame counts");
  double difference = 0, magnitude = 0, worstFrame = 0;
  for (size_t frame = 0; frame * kHidden < whole.size(); ++frame) {
    double d = 0, m = 0;
    for (int64_t c = 0; c < kHidden; ++c) {
      const double a = split[frame * kHidden + c], b = whole[frame * kHidden + c];
      d += (a - b) * (a - b);
      m += b * b;
    }
    difference += d;
    magnitude += m;
    worstFrame = std::max(worstFrame, std::sqrt(d / std::max(m, 1e-30)));
  }
  state.counters["threads"] = threads;
  state.counters["ms_per_audio_s"] = elapsed * 1000.0 / static_cast<double>(seconds);
  state.counters["time_vs_per_second"] = elapsed / splitSeconds;
  state.counters["relative_difference"] = std::sqrt(difference / std::max(magnitude, 1e-30));
  state.counters["worst_frame_difference"] = worstFrame;
  state.SetLabel("per second vs 8 s windows; load " + bench::loadAverage());
}
BENCHMARK(BM_Qwen3EncoderWindows)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Qwen3Decoder(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t seconds = envInt("VERBATRIX_BENCH_SECONDS", 16);
  const int64_t tokens = envInt("VERBATRIX_BENCH_TOKENS", 32);
  if (models().decoder.empty()) return state.SkipWithError("the graphs could not be built");
  const int64_t prompt = 15 + 13 * seconds;
  if (prompt + tokens > 512) return state.SkipWithError("the prompt and the steps exceed the 512 positions");
  bench::resetPeakResident();
  const nn::Model decoder = load(models().decoder, threads);
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  auto rows = [&](int64_t count) {
    nn::MultiArray hidden({1, count, kHidden}, nn::MultiArrayDataType::float32);
    for (int64_t i = 0; i < hidden.count(); ++i) hidden.data<float>()[i] = normal(random);
    return hidden;
  };
  auto inputs = [&](int64_t count, int64_t end) {
    nn::MultiArray mask({1, 1, count, end}, nn::MultiArrayDataType::float32);
    for (int64_t i = 0; i < count; ++i)
      for (int64_t j = end - count + i + 1; j < end; ++j) mask.data<float>()[i * end + j] = -1e9f;
    return nn::DictionaryFeatureProvider{{"hidden_states", rows(count)},
                                         {"position_cos", nn::MultiArray({1, count, 128}, nn::MultiArrayDataType::float32)},
                                         {"position_sin", nn::MultiArray({1, count, 128}, nn::MultiArrayDataType::float32)},
                                         {"attention_mask", mask}};
  };
  double prefill = 0, steps = 0;
  for (auto _ : state) {
    nn::ModelState cache = decoder.makeState();
    const auto first = inputs(prompt, prompt);
    auto start = Clock::now();
    benchmark::DoNotOptimize(decoder.prediction(first, cache));
    prefill = since(start);
    start = Clock::now();
    for (int64_t k = 1; k <= tokens; ++k) benchmark::DoNotOptimize(decoder.prediction(inputs(1, prompt + k), cache));
    steps = since(start);
  }
  state.counters["threads"] = threads;
  state.counters["prompt"] = static_cast<double>(prompt);
  state.counters["prefill_s"] = prefill;
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / steps;
  state.counters["s_per_audio_s"] = (prefill + steps) / static_cast<double>(seconds);
  state.counters["peak_MB"] = bench::statusMB("VmHWM");
  state.SetLabel(std::to_string(tokens) + " steps; load " + bench::loadAverage());
}
BENCHMARK(BM_Qwen3Decoder)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
