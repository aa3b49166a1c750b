// Speed of the speech front end: log-mel features of one hour of 16 kHz audio fed in 10 s
// chunks, and conversion to 16 kHz mono from memory and from a file. The audioSeconds counter is
// the real-time factor: seconds of audio handled per second of work (higher is faster).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/Shared/AudioWAV.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/Resampler.hpp"
#include "ProcessStatus.hpp"

namespace {

// Speech-like synthetic audio: a wandering tone with harmonics plus noise.
std::vector<float> syntheticAudio(int rate, double seconds, int channels = 1) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double pitch = 140.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.3 * static_cast<double>(i) / rate);
    phase += 2 * std::numbers::pi * pitch / rate;
    const float v = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase)) + noise(rng);
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

void BM_MelSpectrogramOneHour(benchmark::State& state) {
  const bool transposed = state.range(0) != 0;
  constexpr std::size_t kChunk = 160000;  // 10 s
  const auto tenMinutes = syntheticAudio(16000, 600);
  corvane::NeMoMelSpectrogram mel;
  std::vector<float> chunk(kChunk);
  for (auto _ : state) {
    float last = 0.0f;
    for (int block = 0; block < 6; ++block) {  // six times ten minutes
      for (std::size_t at = 0; at < tenMinutes.size(); at += kChunk) {
        std::copy(tenMinutes.begin() + static_cast<std::ptrdiff_t>(at),
                  tenMinutes.begin() + static_cast<std::ptrdiff_t>(at + kChunk), chunk.begin());
        auto out = transposed ? mel.computeFlatTransposed(chunk, last) : mel.computeFlat(chunk, last);
        benchmark::DoNotOptimize(out.mel.data());
        last = chunk.back();
      }
    }
  }
  state.counters["audioSeconds"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MelSpectrogramOneHour)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// 10 minutes of 48 kHz mono from memory.
void BM_ConvertMonoInMemory(benchmark::State& state) {
  const auto audio = syntheticAudio(48000, 600);
  corvane::AudioConverter converter;
  for (auto _ : state) {
    auto out = converter.resample(audio, 48000);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audioSeconds"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertMonoInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 minutes of interleaved 44.1 kHz stereo through the resampler alone.
void BM_ResampleStereoToMono(benchmark::State& state) {
  const auto audio = syntheticAudio(44100, 600, 2);
  for (auto _ : state) {
    auto out = platform::media::Resampler::convert(audio, {44100, 2}, {16000, 1});
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audioSeconds"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResampleStereoToMono)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 minutes of 16-bit 44.1 kHz WAV decoded and converted in 16384-frame blocks, as the
// disk-backed sample source does.
void BM_ConvertWavFileStreaming(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "verbatrix-bench-front-end.wav";
  {
    const auto bytes = corvane::AudioWAV::data(syntheticAudio(44100, 600), 44100);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<float> block(16384);
  for (auto _ : state) {
    platform::media::AudioFileReader reader(path, 16000, 1);
    std::size_t total = 0;
    while (const std::size_t n = reader.read(block.data(), block.size())) total += n;
    benchmark::DoNotOptimize(total);
  }
  std::filesystem::remove(path);
  state.counters["audioSeconds"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertWavFileStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench::statusMB;

// 30 minutes of 16-bit 48 kHz mono WAV converted whole to 16 kHz. The reference is the result's
// own size: peak_over_output is the anonymous memory the conversion held at its peak (sampled every
// millisecond) over the bytes of the samples it returns, 1.0 at best.
void BM_ConvertWholeFilePeakMemory(benchmark::State& state) {
  constexpr double kSeconds = 1800;
  const auto path = std::filesystem::temp_directory_path() / "verbatrix-bench-whole-file.wav";
  {
    const auto bytes = corvane::AudioWAV::data(syntheticAudio(48000, kSeconds), 48000);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  corvane::AudioConverter converter;
  double growth = 0;
  double outputMB = 0;
  for (auto _ : state) {
    const double before = statusMB("RssAnon");
    std::atomic<bool> done{false};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
      while (!done) {
        const double now = statusMB("RssAnon");
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    {
      const auto out = converter.resampleAudioFile(path);
      outputMB = static_cast<double>(out.size() * sizeof(float)) / (1024.0 * 1024.0);
      const double now = statusMB("RssAnon");
      if (now > peak) peak = now;
    }
    done = true;
    sampler.join();
    growth = peak - before;
  }
  std::filesystem::remove(path);
  state.counters["output_MB"] = outputMB;
  state.counters["peak_growth_MB"] = growth;
  state.counters["peak_over_output"] = growth / outputMB;
}
BENCHMARK(BM_ConvertWholeFilePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
