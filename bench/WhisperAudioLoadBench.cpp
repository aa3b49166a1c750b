// Memory and time of the Whisper file loader when only the start of a file is wanted, as
// language detection asks for the first 30 s. Two 22.05 kHz mono files (the resampling route):
// one of 30 s, the reference, and one of 60 minutes. load_rss_MB is what loading the first 30 s
// added to the peak resident memory; for the long file it should stay near the reference's, so
// long_over_short_rss is near 1 (and far below the 120 a whole-file decode would need).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/Tools.hpp"
#include "Verbatrix/Recording/WAVWriter.hpp"

namespace {

constexpr int kRate = 22050;

// A 16-bit mono WAV of a tone with a wandering pitch, written block by block.
void writeLongWav(const std::filesystem::path& path, double seconds) {
  const auto frames = static_cast<uint32_t>(seconds * kRate);
  std::ofstream out(path, std::ios::binary);
  const auto header = verbatrix::WAVWriter::buildHeader(int64_t(frames) * 2, kRate, 1, 16);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<int16_t> block(65536);
  double phase = 0;
  for (uint32_t at = 0; at < frames;) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(block.size()), frames - at);
    for (uint32_t i = 0; i < n; ++i, ++at) {
      phase += 2 * std::numbers::pi * (200.0 + 50.0 * std::sin(at * 1e-4)) / kRate;
      block[i] = static_cast<int16_t>(9000 * std::sin(phase));
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 2));
  }
}

struct Files {
  testsupport::ScratchDir dir{"whisper-audio-load"};
  std::filesystem::path shortFile = dir / "short.wav";
  std::filesystem::path longFile = dir / "long.wav";
  Files() {
    writeLongWav(shortFile, 30);
    writeLongWav(longFile, 3600);
  }
};

Files& files() {
  static Files f;
  return f;
}

struct Load {
  double rssMB = 0;
  double seconds = 0;
};

Load loadFirst30s(const std::filesystem::path& path) {
  bench::resetPeakResident();
  const double before = bench::statusMB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto samples = murmeln::AudioProcessor::loadAudioAsFloatArray(path, {}, 0.0, 30.0);
  benchmark::DoNotOptimize(samples.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {bench::statusMB("VmHWM") - before, seconds};
}

void BM_FirstThirtySeconds(benchmark::State& state) {
  auto& f = files();
  Load shortLoad, longLoad;
  for (auto _ : state) {
    shortLoad = loadFirst30s(f.shortFile);
    longLoad = loadFirst30s(f.longFile);
  }
  state.counters["short_load_rss_MB"] = shortLoad.rssMB;
  state.counters["long_load_rss_MB"] = longLoad.rssMB;
  state.counters["long_over_short_rss"] = longLoad.rssMB / std::max(shortLoad.rssMB, 0.1);
  state.counters["long_over_short_time"] = longLoad.seconds / shortLoad.seconds;
}
BENCHMARK(BM_FirstThirtySeconds)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
