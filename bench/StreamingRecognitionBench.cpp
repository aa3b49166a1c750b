// Voice activity detection with the real Silero model and the sliding-window streaming
// recognizer's own work.
//
// BM_SileroVadOneHour: the detector over one hour of 16 kHz audio on one core (one ONNX Runtime
// thread): audio seconds per second (target: at least 500) and the peak resident memory it adds.
// The reference, measured in the same run on five minutes of the same audio, is the unwrapped
// Silero graph stepped 512 samples at a time from C++, the way the model is published to be run;
// wrapper_vs_raw above 1 means the detector's 256 ms bundle (the published graph behind the
// runtime's adapter, which steps it eight times per chunk) is faster than that.
//
// BM_StreamingOwnWork: an hour of audio through StreamingAsrManager with a recognizer that does
// nothing, so only the manager's work is measured (intake, windowing, copies, token filtering):
// core_fraction is CPU seconds per audio second (target: under 0.01). The reference is copying the
// same buffers once (copy_ratio: the manager's work in copies of the audio).

#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <random>

#include "CorvaneAudio/ASR/Streaming/StreamingAsrManager.hpp"
#include "CorvaneAudio/VAD/VadManager.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace corvane;
namespace nn = platform::nn;

double seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Tone bursts and noise with pauses; the detector's cost does not depend on what it hears.
std::vector<float> audio(double duration) {
  std::vector<float> out(static_cast<size_t>(duration * 16000));
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool voiced = (i / 24000) % 3 != 2;
    out[i] = voiced ? 0.3f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0009f) + noise(random)
                    : noise(random) * 0.1f;
  }
  return out;
}

nn::ModelConfiguration oneCore() {
  nn::ModelConfiguration c;
  c.computeUnits = nn::ComputeUnits::cpuOnly;
  c.intraOpThreads = 1;
  return c;
}

// The detector's bundle as the published row lays it out, from the fixtures' copy of the repository.
std::filesystem::path publishedBundle(const std::filesystem::path& folder) {
  auto source = platform::modelhub::publishedSource("CorvaneInference/silero-vad-coreml");
  if (!source) return {};
  source->localFolder = testsupport::fixturesDir() / "vad" / "published";
  platform::modelhub::fetchPublished(*source, folder, {});
  return folder / source->bundles.front().name;
}

void BM_SileroVadOneHour(benchmark::State& state) {
  testsupport::TempDir folder;
  const auto bundle = publishedBundle(folder.path());
  if (bundle.empty()) {
    state.SkipWithError("no published row for the detector");
    return;
  }
  VadManager detector(VadConfig{}, nn::Model::load(bundle, oneCore()));
  const std::vector<float> hour = audio(3600);
  const double before = bench::statusMB("VmRSS");
  bench::resetPeakResident();
  double elapsed = 0;
  for (auto _ : state) {
    const double start = seconds();
    const auto results = detector.processAudioSamples(hour);
    benchmark::DoNotOptimize(detector.segmentSpeech(results, static_cast<int64_t>(hour.size())));
    elapsed = seconds() - start;
  }
  const double peak = bench::statusMB("VmHWM");

  // The reference: the published graph, 576 samples (64 of context) per 512-sample step.
  const nn::Model raw = nn::Model::load(testsupport::fixturesDir() / "vad" / "silero-raw.mlmodelc", oneCore());
  const std::vector<float> five = audio(300);
  nn::MultiArray input({1, 576}, nn::MultiArrayDataType::float32);
  nn::MultiArray stateArray({2, 1, 128}, nn::MultiArrayDataType::float32);
  nn::MultiArray rate({}, nn::MultiArrayDataType::int32);
  rate.set(0, 16000);
  const double rawStart = seconds();
  for (size_t at = 64; at + 512 <= five.size(); at += 512) {
    input.assign(std::span<const float>(five.data() + at - 64, 576));
    const auto out = raw.prediction(nn::DictionaryFeatureProvider{{"input", input}, {"state", stateArray}, {"sr", rate}});
    stateArray.copyFrom(*out.multiArray("stateN"));
  }
  const double rawSpeed = 300.0 / (seconds() - rawStart);

  state.counters["audio_s_per_s"] = 3600.0 / elapsed;
  state.counters["raw_audio_s_per_s"] = rawSpeed;
  state.counters["wrapper_vs_raw"] = (3600.0 / elapsed) / rawSpeed;
  state.counters["peak_added_MB"] = peak - before;
}
BENCHMARK(BM_SileroVadOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

class IdleRecognizer final : public StreamingChunkRecognizer {
 public:
  void initializeDecoderState(AudioSource) override {}
  AsrManager::StreamingChunkResult transcribeStreamingChunk(std::vector<float> samples, AudioSource,
                                                            const std::vector<int64_t>&, bool) override {
    benchmark::DoNotOptimize(samples.data());
    return {};
  }
  ASRResult processTranscriptionResult(const TranscriptionInput&) const override { return {}; }
};

void BM_StreamingOwnWork(benchmark::State& state) {
  constexpr size_t kBuffer = 1600;  // 100 ms buffers, as a capture callback delivers them
  const std::vector<float> hour = audio(3600);
  double fraction = 0, copyFraction = 0;
  for (auto _ : state) {
    StreamingAsrManager::Backend backend;
    backend.loadRecognizer = [] { return std::make_unique<IdleRecognizer>(); };
    StreamingAsrManager manager(StreamingAsrConfig::defaultConfig(), backend);
    manager.start();
    const double cpu = cpuSeconds();
    for (size_t at = 0; at < hour.size(); at += kBuffer) {
      platform::media::PcmBuffer buffer(platform::media::PcmFormat::standard(16000, 1), kBuffer);
      buffer.setFrameLength(kBuffer);
      std::copy_n(hour.data() + at, kBuffer, buffer.floatChannelData(0));
      manager.streamAudio(std::move(buffer));
    }
    benchmark::DoNotOptimize(manager.finish());
    fraction = (cpuSeconds() - cpu) / 3600.0;

    const double copyStart = cpuSeconds();
    std::vector<float> sink;
    for (size_t at = 0; at < hour.size(); at += kBuffer) {
      std::vector<float> piece(hour.begin() + static_cast<std::ptrdiff_t>(at), hour.begin() + static_cast<std::ptrdiff_t>(at + kBuffer));
      benchmark::DoNotOptimize(piece.data());
      sink.swap(piece);
    }
    copyFraction = (cpuSeconds() - copyStart) / 3600.0;
  }
  state.counters["core_fraction"] = fraction;
  state.counters["copy_ratio"] = fraction / copyFraction;
}
BENCHMARK(BM_StreamingOwnWork)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
