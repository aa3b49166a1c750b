// Vocabulary boosting with Parakeet CTC 0.6B at its published dimensions (24 FastConformer layers
// of width 1024 over 80 bands and a 1025-class head, about 600 million int8 weights, random:
// bench/published_encoder_graph.py builds it into build/bench-models once), its two bundles laid
// out as the table's row lays them out (the row's generated descriptors: the runtime's log-mel and
// encoder adapters), on a 60-minute call of tone bursts and noise.
//
// BM_CtcEncoderCall (2 and 4 threads): the encoder alone on every 15 s window the spotter cuts the
// call into (windows 2 s apart in overlap), as encoder_rtf; then the whole spotting pass the
// recognizer runs (front end, encoder, log-softmax of every frame, a 100-term vocabulary matched
// over the joined matrix) as spot_rtf; the peak resident memory of either and the size of the
// log-probability matrix the pass keeps.
//
// BM_BoostedOverPlain (4 threads): what boosting adds to a Parakeet transcription of the call: the
// spotting pass against the Parakeet TDT 0.6B encoder at its published dimensions on the windows
// the recognizer cuts the call into (extra_over_plain; the goal set for the 110M CTC model was
// below 0.1). Decoding (about 1/500 of a window's encoder work) and the rescoring pass
// (VocabularyBoostingBench measures it) are left out of both sides.
//
// VERBATRIX_BENCH_MINUTES shortens the call (the factors are per audio second, so they scale);
// VERBATRIX_BENCH_LAYERS and VERBATRIX_BENCH_WIDTH shrink the graphs for a quick look.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "CorvaneAudio/ASR/CustomVocabulary/CtcKeywordSpotter.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "ProcessStatus.hpp"
#include "PublishedBundles.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

constexpr const char* kCtcModel = "CorvaneInference/parakeet-ctc-0.6b-coreml";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int layers() { return bench::envInt("VERBATRIX_BENCH_LAYERS", 24); }
int width() { return bench::envInt("VERBATRIX_BENCH_WIDTH", 1024); }
double callSeconds() { return 60.0 * bench::envInt("VERBATRIX_BENCH_MINUTES", 60); }

nn::ModelConfiguration threadsConfiguration(int threads) {
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuAndNeuralEngine;
  configuration.intraOpThreads = threads;
  return configuration;
}

// The row's MelSpectrogram (around the export's feature-extractor configuration) and AudioEncoder.
fs::path ctcFolder() {
  const std::string name = "parakeet-ctc-" + std::to_string(layers()) + "x" + std::to_string(width()) + "-int8";
  const fs::path encoder = bench::publishedBundle(name, kCtcModel, "AudioEncoder.mlmodelc", "published_encoder_graph.py",
                                                  {"--ctc"}, {std::to_string(layers()), std::to_string(width())});
  const auto source = platform::modelhub::publishedSource(kCtcModel);
  if (encoder.empty() || !source) return {};
  const fs::path folder = encoder.parent_path();
  const fs::path mel = folder / "MelSpectrogram.mlmodelc";
  fs::create_directories(mel);
  std::ofstream(mel / "preprocessor_config.json")
      << R"({"feature_extractor_type": "ParakeetFeatureExtractor", "feature_size": 80, "hop_length": 160,
             "n_fft": 512, "preemphasis": 0.97, "sampling_rate": 16000, "win_length": 400})";
  for (const auto& b : source->bundles)
    if (b.name == "MelSpectrogram.mlmodelc")
      std::ofstream(mel / "coremldata.bin") << platform::modelhub::generatedDescriptor(b, "preprocessor_config.json");
  return folder;
}

// Tone bursts and noise with pauses, as a call's levels go; the models' cost does not depend on it.
std::vector<float> callAudio(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool voiced = (i / 24000) % 3 != 2;
    out[i] = (voiced ? 0.3f * std::sin(static_cast<float>(i) * 0.07f) : 0.0f) + noise(random);
  }
  return out;
}

CtcModels loadPair(const fs::path& folder, int threads) {
  CtcModels models;
  models.melSpectrogram = nn::Model::load(folder / "MelSpectrogram.mlmodelc", threadsConfiguration(threads));
  models.encoder = nn::Model::load(folder / "AudioEncoder.mlmodelc", threadsConfiguration(threads));
  for (int64_t id = 0; id < 1024; ++id) models.vocabulary[id] = "\u2581p" + std::to_string(id);
  models.variant = CtcModelVariant::ctc06b;
  models.directory = folder;
  return models;
}

// 100 terms of 3 to 6 pieces.
CustomVocabularyContext vocabulary() {
  CustomVocabularyContext context;
  std::mt19937 random(3);
  for (int t = 0; t < 100; ++t) {
    std::vector<int64_t> ids;
    const int pieces = std::uniform_int_distribution<int>(3, 6)(random);
    for (int i = 0; i < pieces; ++i) ids.push_back(std::uniform_int_distribution<int64_t>(1, 1023)(random));
    context.terms.emplace_back("term" + std::to_string(t), std::nullopt, std::nullopt, std::nullopt, ids);
  }
  return context;
}

struct SpotCost {
  double seconds = 0;
  double matrixMB = 0;
};

SpotCost spotCall(const CtcKeywordSpotter& spotter, const std::vector<float>& audio, const CustomVocabularyContext& terms) {
  const auto start = Clock::now();
  const auto result = spotter.spotKeywordsWithLogProbs(audio, terms);
  SpotCost cost{secondsSince(start), 0};
  for (const auto& row : result.logProbs) cost.matrixMB += static_cast<double>(row.capacity() * sizeof(float)) / 1e6;
  benchmark::DoNotOptimize(result.detections.size());
  return cost;
}

void BM_CtcEncoderCall(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path folder = ctcFolder();
  if (folder.empty()) {
    state.SkipWithError("the CTC graph could not be built");
    return;
  }
  const double seconds = callSeconds();
  const std::vector<float> audio = callAudio(seconds);
  bench::resetPeakResident();
  const double before = bench::statusMB("VmRSS");
  const CtcKeywordSpotter spotter(loadPair(folder, threads), 1024);
  const CustomVocabularyContext terms = vocabulary();

  // One window's features, fed as often as the spotter has windows.
  nn::MultiArray window({1, 240000}, nn::MultiArrayDataType::float32);
  std::copy_n(audio.begin(), std::min<std::size_t>(audio.size(), 240000), window.data<float>());
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, 240000);
  const auto mel = spotter.models.melSpectrogram->prediction(
      nn::DictionaryFeatureProvider{{"audio", window}, {"audio_length", length}});
  const nn::DictionaryFeatureProvider encoderInput{{"melspectrogram_features", *mel.multiArray("melspectrogram_features")},
                                                   {"mel_length", *mel.multiArray("mel_length")}};
  const auto windows = static_cast<int64_t>(spotter.windowRanges(static_cast<int64_t>(audio.size())).size());
  double encoderSeconds = 0;
  SpotCost spot;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int64_t w = 0; w < windows; ++w) benchmark::DoNotOptimize(spotter.models.encoder->prediction(encoderInput));
    encoderSeconds = secondsSince(start);
    spot = spotCall(spotter, audio, terms);
  }
  state.counters["threads"] = threads;
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["encoder_rtf"] = encoderSeconds / seconds;
  state.counters["spot_rtf"] = spot.seconds / seconds;
  state.counters["matrix_MB"] = spot.matrixMB;
  state.counters["peak_MB"] = bench::statusMB("VmHWM");
  state.counters["peak_added_MB"] = bench::statusMB("VmHWM") - before;
  state.SetLabel("load " + bench::loadAverage());
}
BENCHMARK(BM_CtcEncoderCall)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BoostedOverPlain(benchmark::State& state) {
  constexpr int kThreads = 4;
  const fs::path ctc = ctcFolder();
  const fs::path tdt = bench::publishedBundle(
      "parakeet-encoder-" + std::to_string(layers()) + "x" + std::to_string(width()) + "-int8",
      "CorvaneInference/parakeet-tdt-0.6b-v3-coreml", "Encoder.mlmodelc", "published_encoder_graph.py", {},
      {std::to_string(layers()), std::to_string(width())});
  if (ctc.empty() || tdt.empty()) {
    state.SkipWithError("a graph could not be built");
    return;
  }
  const double seconds = callSeconds();
  const std::vector<float> audio = callAudio(seconds);
  const CtcKeywordSpotter spotter(loadPair(ctc, kThreads), 1024);
  const CustomVocabularyContext terms = vocabulary();
  const nn::Model encoder = nn::Model::load(tdt, threadsConfiguration(kThreads));
  nn::MultiArray mel({1, 128, 1501}, nn::MultiArrayDataType::float32);
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  for (int64_t i = 0; i < mel.count(); ++i) mel.data<float>()[i] = normal(random);
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, 1500);
  const nn::DictionaryFeatureProvider input{{"mel", mel}, {"mel_length", length}};
  const int64_t windows = bench::recognizerWindows(seconds);

  double plain = 0;
  SpotCost extra;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int64_t w = 0; w < windows; ++w) benchmark::DoNotOptimize(encoder.prediction(input));
    plain = secondsSince(start);
    extra = spotCall(spotter, audio, terms);
  }
  state.counters["plain_rtf"] = plain / seconds;
  state.counters["boosting_rtf"] = extra.seconds / seconds;
  state.counters["extra_over_plain"] = extra.seconds / plain;
  state.SetLabel("load " + bench::loadAverage());
}
BENCHMARK(BM_BoostedOverPlain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
