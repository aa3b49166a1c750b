// The post-recording pipeline's own work on a long call: reading and resampling both tracks of
// the merged M4A, the loudness tests, speaker attribution, grouping and writing the SRT file, with
// speech engines that cost almost nothing (a word per second, a speaker turn every ten seconds).
//
//   TranscriptionPipelineBench                 10- and 60-minute two-track recordings
//
// Counters: x_realtime = call length / wall time of one transcription; peak_anon_MB = the
// process's largest anonymous resident memory during it, sampled every 5 ms (the tracks' samples
// sit in mapped temporary files, which the kernel pages in and out as page cache; peak_rss_MB
// counts those pages as well); words = words in the transcript.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include "Verbatrix/Recording/AudioMerger.hpp"
#include "Verbatrix/Transcription/TrackExtractor.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"
#include "Verbatrix/Transcription/Transcriber.hpp"
#include "Verbatrix/Recording/WAVWriter.hpp"
#include "ProcessStatus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace verbatrix;

void writeCallTrack(const fs::path& path, double seconds, double baseHz, unsigned seed) {
  std::ofstream f(path, std::ios::binary);
  const auto frames = static_cast<std::uint32_t>(seconds * 48000);
  const std::uint32_t dataBytes = frames * 2;
  const auto header = verbatrix::WAVWriter::buildHeader(dataBytes, 48000, 1, 16);
  f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<std::int16_t> block(48000);
  double phase = 0;
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min<std::uint32_t>(48000, frames - done);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Talk in turns: ten seconds on, ten seconds quiet.
      const bool talking = static_cast<int>((done + i) / 48000 / 10) % 2 == 0;
      phase += 2 * std::numbers::pi * baseHz / 48000.0;
      const double v = (talking ? 0.3 * std::sin(phase) : 0.0) + noise(rng);
      block[i] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    f.write(reinterpret_cast<const char*>(block.data()), n * 2);
    done += n;
  }
}


// A word per second of audio, reading every sample as a real engine would.
class CheapRecognizer final : public SpeechRecognizer {
 public:
  void loadModels() override {}
  void unloadModels() override {}
  std::vector<TranscriptionWord> transcribe(std::span<const float> samples, int rate) override {
    std::vector<TranscriptionWord> words;
    double energy = 0;
    for (size_t i = 0; i < samples.size(); ++i) energy += samples[i] * samples[i];
    benchmark::DoNotOptimize(energy);
    for (size_t s = 0; s + 1 < samples.size() / static_cast<size_t>(rate); ++s)
      words.push_back({"word", double(s), double(s) + 0.6, 0.9f});
    return words;
  }
};

class CheapDiarizer final : public SpeakerDiarizer {
 public:
  void loadModels() override {}
  void unloadModels() override {}
  std::vector<DiarizationSegment> diarize(std::span<const float> samples, int rate) override {
    std::vector<DiarizationSegment> segments;
    const double seconds = double(samples.size()) / rate;
    for (double t = 0; t < seconds; t += 10) segments.push_back({int(t / 10) % 2 ? "S2" : "S1", t, t + 10});
    return segments;
  }
};

void BM_TranscribeCall(benchmark::State& state) {
  const double seconds = state.range(0) * 60.0;
  const fs::path dir = fs::temp_directory_path() / ("transcription-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto mic = dir / "call_mic.wav", system = dir / "call_system.wav", merged = dir / "call_merged.m4a";
  writeCallTrack(mic, seconds, 220, 1);
  writeCallTrack(system, seconds, 330, 2);
  AudioMerger().merge(mic.string(), system.string(), merged.string());
  fs::remove(mic);
  fs::remove(system);

  auto transcriber = Transcriber::create(
      std::make_shared<SeparateTracksPipeline>(std::make_shared<CheapRecognizer>(), std::make_shared<CheapDiarizer>()),
      std::make_shared<TrackExtractor>());
  double wall = 0;
  double peakAnonMB = 0, peakRssMB = 0;
  size_t words = 0;
  for (auto _ : state) {
    bench::resetPeakResident();
    std::atomic<bool> running{true};
    std::atomic<double> anon{0};
    std::thread sampler([&] {
      while (running) {
        anon = std::max(anon.load(), bench::statusMB("RssAnon"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = transcriber->transcribe(merged.string());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    running = false;
    sampler.join();
    peakAnonMB = std::max(peakAnonMB, anon.load());
    peakRssMB = std::max(peakRssMB, bench::statusMB("VmHWM"));
    words = 0;
    for (const auto& segment : result.segments) words += segment.words.size();
  }
  state.counters["x_realtime"] = seconds * double(state.iterations()) / wall;
  state.counters["peak_anon_MB"] = peakAnonMB;
  state.counters["peak_rss_MB"] = peakRssMB;
  state.counters["words"] = double(words);
  fs::remove_all(dir);
}
BENCHMARK(BM_TranscribeCall)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
