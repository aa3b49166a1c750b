// Whisper decoding: the host-side work per decoded token (filters, sampler, cache update,
// bookkeeping) at large-v3-turbo sizes with a model step that costs nothing, against the same
// steps in numpy right after it (bench/whisper_host_numpy.py; counter `numpy_ratio` is numpy's
// median time per token over ours, target at least 4); and the real-time factor of the whole chain on
// one hour of audio with the scripted fixture models (build/fixtures, made by the
// build_onnx_fixtures test step).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Murmeln/Murmeln.hpp"
#include "Murmeln/Text/TokenizerBackend.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace murmeln;
using platform::nn::Float16;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;

constexpr int64_t V = 51866, E = 5120, S = 224, W = 1500;
constexpr int kTimeBegin = 50365;

// A decoder whose model step only copies prepared outputs: text tokens, a timestamp now and then,
// and the end after 200 tokens.
class StubDecoder final : public TextDecoder {
 public:
  StubDecoder() : logits_({1, 1, V}, MultiArrayDataType::float16), keys_({1, E, 1, 1}, MultiArrayDataType::float16),
                  values_({1, E, 1, 1}, MultiArrayDataType::float16), align_({1, W}, MultiArrayDataType::float16) {
    base_.assign(static_cast<size_t>(V), Float16(-10));
  }
  std::optional<int64_t> kvCacheEmbedDim() const override { return E; }
  std::optional<int64_t> kvCacheMaxSequenceLength() const override { return S; }
  std::optional<int64_t> windowSize() const override { return W; }
  std::optional<int64_t> logitsSize() const override { return V; }
  std::optional<StepOutput> predictLogits(const MultiArray&, const MultiArray& cacheLength, const MultiArray&, const MultiArray&,
                                          const MultiArray&, const MultiArray&, const MultiArray&) override {
    const int p = cacheLength.data<int32_t>()[0];
    std::memcpy(logits_.dataPointer(), base_.data(), base_.size() * sizeof(Float16));
    int next = p >= 200 ? 50257 : (p % 20 == 0 ? kTimeBegin + p : 1000 + p);
    logits_.data<Float16>()[next] = Float16(10);
    return StepOutput{logits_, DecodingCache{keys_, values_, align_}};
  }

 private:
  std::vector<Float16> base_;
  MultiArray logits_, keys_, values_, align_;
};

std::shared_ptr<WhisperTokenizer> largeTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 50257; ++i) vocab["t" + std::to_string(i)] = i;
  nlohmann::json added = nlohmann::json::array();
  auto add = [&](int id, const std::string& text) { added.push_back({{"id", id}, {"content", text}, {"special", true}}); };
  add(50257, "<|endoftext|>");
  add(50258, "<|startoftranscript|>");
  add(50259, "<|en|>");
  add(50360, "<|transcribe|>");
  add(50364, "<|notimestamps|>");
  for (int k = 0; k < 1501; ++k) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%.2f|>", k * 0.02);
    add(kTimeBegin + k, text);
  }
  nlohmann::json data = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}, {"added_tokens", added}};
  return std::make_shared<WhisperTokenizerWrapper>(makeTokenizerBackend(data));
}

// Milliseconds per token of the numpy peer; NaN when it cannot run.
double numpyMsPerToken() {
  const std::string command = std::string(testsupport::kPython) + " '" +
                              (testsupport::sourceDir() / "bench/whisper_host_numpy.py").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  double ms = NAN;
  if (!pipe || std::fscanf(pipe.get(), "%lf", &ms) != 1) return NAN;
  return ms;
}

void BM_HostWorkPerToken(benchmark::State& state) {
  auto decoder = std::make_shared<StubDecoder>();
  decoder->setTokenizer(largeTokenizer());
  decoder->setIsModelMultilingual(true);
  DecodingOptions options;
  options.language = "en";
  auto inputs = decoder->prepareDecoderInputs({50258});
  decoder->prefillDecoderInputs(inputs, options);
  MultiArray encoder({1, 1280, 1, W}, MultiArrayDataType::float16);
  // Per window: milliseconds per token (the median is reported, as the peer reports its own),
  // and the loop's own split of the time.
  std::vector<double> perToken;
  double tokens = 0, filtering = 0, sampling = 0, caching = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    inputs->reset(0, 224);
    GreedyTokenSampler sampler(Float16(0), 50257, options);
    auto result = decoder->decodeText(encoder, *inputs, sampler, options, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    const auto& timings = *result.timings;
    perToken.push_back(1e3 * seconds / timings.totalDecodingLoops);
    tokens += timings.totalDecodingLoops;
    filtering += timings.decodingFiltering;
    sampling += timings.decodingSampling;
    caching += timings.decodingKvCaching;
  }
  std::sort(perToken.begin(), perToken.end());
  const double ms = perToken[perToken.size() / 2], numpy = numpyMsPerToken();
  state.counters["tokens"] = tokens;
  state.counters["ms_per_token"] = ms;
  state.counters["filter_ms_per_token"] = 1e3 * filtering / tokens;
  state.counters["sample_ms_per_token"] = 1e3 * sampling / tokens;
  state.counters["kv_ms_per_token"] = 1e3 * caching / tokens;
  state.counters["numpy_ms_per_token"] = numpy;
  state.counters["numpy_ratio"] = numpy / ms;
  state.SetLabel("load average " + bench::loadAverage());
}
BENCHMARK(BM_HostWorkPerToken)->Unit(benchmark::kMillisecond);

void BM_FixtureChainOneHour(benchmark::State& state) {
  MurmelnConfig config;
  config.modelFolder = (testsupport::fixturesDir() / "whisper" / "openai_whisper-toy").string();
  auto whisper = Murmeln::create(config);
  std::vector<float> audio(3600 * 16000, 0.0f);
  // One utterance every 30 s keeps every window busy with the script.
  for (size_t start = 10 * 16000; start + 32000 < audio.size(); start += 28 * 16000)
    for (size_t i = 0; i < 32000; ++i) audio[start + i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 500.0 * i / 16000.0));
  DecodingOptions options;
  options.language = "en";
  options.wordTimestamps = true;
  options.temperatureFallbackCount = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(whisper->transcribe(audio, options));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Wall-clock seconds of processing per second of audio.
  state.counters["real_time_factor"] = seconds / (3600.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FixtureChainOneHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
