// Chunked Parakeet transcription with the tone-coded fixture models (build/fixtures, made by the
// build_onnx_fixtures test step): real-time factor for one hour of audio, the cost of the decoding
// loop and chunk merging without model calls (it must be negligible next to inference), and peak
// memory of the disk-backed road for 10 and 60 minutes (it must not grow with length).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <fstream>
#include <string>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/ASR/ChunkMerge.hpp"
#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "ProcessStatus.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr int64_t kFrame = 1280;

std::vector<float> toneTrack(int64_t frames) {
  std::vector<float> samples(static_cast<size_t>(frames * kFrame), 0.0f);
  for (int64_t f = 2, i = 0; f + 3 < frames; f += 4, ++i) {
    const double hz = 12.5 * static_cast<double>(8 + 4 * (1 + i % 40));
    for (int64_t n = 0; n < kFrame; ++n) {
      samples[static_cast<size_t>(f * kFrame + n)] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * n / 16000.0));
    }
  }
  return samples;
}

AsrModels fixtureModels() {
  const fs::path dir = testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
  return AsrModels::load(dir);  // complete cache: no hub request
}

int64_t framesFor(double seconds) { return static_cast<int64_t>(seconds * 16000 / kFrame); }

void BM_ChunkedTranscriptionOneHour(benchmark::State& state) {
  AsrManager manager;
  manager.initialize(fixtureModels());
  const std::vector<float> samples = toneTrack(framesFor(3600));
  size_t tokens = 0;
  for (auto _ : state) {
    const ASRResult result = manager.transcribe(samples);
    tokens = result.tokenTimings->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["audio_s_per_s"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkedTranscriptionOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same hour's decoding loop and merge with the model calls replaced by table lookups: what
// the recognizer spends outside inference.
class TableSteps : public TdtSteps {
 public:
  explicit TableSteps(int64_t offset) : offset_(offset) {}
  bool hasDecoderOutput() const override { return cached_; }
  void feed(int64_t) override { cached_ = true; }
  void prepareDecoderStep() override {}
  JointDecision joint(int64_t frame) override {
    const int64_t global = frame + offset_;
    if (global >= 2 && (global - 2) % 4 == 0) return {1 + ((global - 2) / 4) % 40, 1, 0.9f};
    return {8192, 1, 0.99f};
  }

 private:
  int64_t offset_;
  bool cached_ = false;
};

void BM_DecodingLoopAndMergeOneHour(benchmark::State& state) {
  const int64_t total = framesFor(3600) * kFrame;
  const ChunkGeometry geometry = ChunkGeometry::make(16000, 2.0, 1280);
  TdtConfig config;
  for (auto _ : state) {
    ChunkTranscript merged(16000, 2.0);
    for (int64_t k = 0;; ++k) {
      const auto chunk = geometry.chunk(k, total);
      const int64_t offset = (chunk.start - chunk.context) / kFrame;
      const int64_t frames = (chunk.end - (chunk.start - chunk.context) + kFrame - 1) / kFrame;
      TableSteps steps(offset);
      const TdtLoopOutput out =
          runTdtGreedyLoop(config, steps, {chunk.context / kFrame, frames, frames, std::nullopt, chunk.isLast, offset});
      std::vector<ChunkToken> tokens;
      for (size_t i = 0; i < out.tokenIds.size(); ++i) tokens.push_back({out.tokenIds[i], out.timestamps[i], 0.9f});
      merged.append(tokens);
      if (chunk.isLast) break;
    }
    benchmark::DoNotOptimize(merged.tokens().data());
  }
}
BENCHMARK(BM_DecodingLoopAndMergeOneHour)->Unit(benchmark::kMillisecond)->UseRealTime();

// Merging the chunks of 1 and 8 hours (one token every 4 frames) as the transcription does, chunk
// by chunk. The reference in the same run is merging each chunk into a copy of everything before it
// (mergeChunks folded over the chunks), whose cost grows with the square of the length;
// ms_per_hour staying flat from 1 to 8 hours shows the merge is linear.
void BM_ChunkMerge(benchmark::State& state) {
  const int64_t hours = state.range(0);
  const int64_t total = framesFor(3600 * hours) * kFrame;
  const ChunkGeometry geometry = ChunkGeometry::make(16000, 2.0, 1280);
  TdtConfig config;
  std::vector<std::vector<ChunkToken>> chunks;
  for (int64_t k = 0;; ++k) {
    const auto chunk = geometry.chunk(k, total);
    const int64_t offset = (chunk.start - chunk.context) / kFrame;
    const int64_t frames = (chunk.end - (chunk.start - chunk.context) + kFrame - 1) / kFrame;
    TableSteps steps(offset);
    const TdtLoopOutput out =
        runTdtGreedyLoop(config, steps, {chunk.context / kFrame, frames, frames, std::nullopt, chunk.isLast, offset});
    std::vector<ChunkToken> tokens;
    for (size_t i = 0; i < out.tokenIds.size(); ++i) tokens.push_back({out.tokenIds[i], out.timestamps[i], 0.9f});
    chunks.push_back(std::move(tokens));
    if (chunk.isLast) break;
  }
  double best = INFINITY;
  size_t merged = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ChunkTranscript transcript(16000, 2.0);
    for (const auto& c : chunks) transcript.append(c);
    merged = transcript.tokens().size();
    benchmark::DoNotOptimize(transcript.tokens().data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const ChunkMerger merger(16000, 2.0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<ChunkToken> folded = chunks.front();
  for (size_t i = 1; i < chunks.size(); ++i) folded = merger.mergeChunks(folded, chunks[i]);
  const double fold = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (folded.size() != merged) state.SkipWithError("the two merges disagree");
  state.counters["tokens"] = static_cast<double>(merged);
  state.counters["ms_per_hour"] = best * 1000.0 / static_cast<double>(hours);
  state.counters["fold_ms_per_hour"] = fold * 1000.0 / static_cast<double>(hours);
  state.counters["ours_over_fold"] = best / fold;
}
BENCHMARK(BM_ChunkMerge)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

using bench::statusMB;

// Peak anonymous memory while `work` runs, sampled every 2 ms. The mapped sample file's pages also
// count as resident but are clean page cache, so they are left out.
template <class F>
double peakAnonymousMB(F&& work) {
  std::atomic<bool> done{false};
  std::atomic<double> peak{statusMB("RssAnon")};
  std::thread sampler([&] {
    while (!done) {
      const double now = statusMB("RssAnon");
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak;
}

void BM_DiskBackedPeakMemory(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  testsupport::TempDir dir;
  const fs::path wav = dir.path() / "long.wav";
  {
    const std::vector<float> samples = toneTrack(framesFor(seconds));
    testsupport::writeWav16(wav, samples, 16000, 1);
  }
  AsrManager manager;
  manager.initialize(fixtureModels());
  double peak = 0;
  const double before = statusMB("RssAnon");
  for (auto _ : state) {
    peak = peakAnonymousMB([&] { benchmark::DoNotOptimize(manager.transcribe(wav)); });
  }
  state.counters["peak_anon_MB"] = peak;
  state.counters["anon_growth_MB"] = peak - before;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskBackedPeakMemory)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
