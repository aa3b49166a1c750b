// Speech synthesis from the published PocketTTS export at its published dimensions (random weights:
// bench/pockettts_published_graphs.py builds the int8 graphs into build/bench-models once), laid out
// by the published source from a local folder as a download is (the constants made by its
// converters, the built-in voice from a recording of noise), and run as the synthesiser runs a
// chunk: the prefill of the 125 voice frames and the text's tokens, then per 80 ms frame one
// flow-model step, eight flow-network steps and one Mimi decoder step.
//
// BM_PublishedSynthesis/<threads>: one sentence, its frames fixed at 50 (4 s of audio: random
// weights never end the speech on their own), at 1 and 2 threads per model. Counters:
// realTimeFactor = seconds of work / seconds of audio (below 1 keeps up with playback),
// firstAudioSeconds = from the start of the chunk to its first frame of samples (prefill and
// first frame), prefillSeconds, peakResidentMB (VmHWM of the process).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using platform::nn::Model;
namespace C = PocketTtsConstants;

constexpr std::int64_t kFrames = 50;
const std::string kText = "The quick brown fox jumps over the lazy dog while the meeting goes on.";

// The synthesiser's cache folder, laid out from the generated export; empty when it cannot be made.
fs::path laidOutRepository() {
  const fs::path root = testsupport::binaryDir() / "bench-models" / "pockettts-published";
  const fs::path exportFolder = root / "export";
  const fs::path voices = root / "voices";
  if (!fs::exists(exportFolder / "tokenizer.model")) {
    const fs::path script = testsupport::sourceDir() / "bench/pockettts_published_graphs.py";
    if (testsupport::runTool({testsupport::kPython, script.string(), exportFolder.string()}) != 0) return {};
  }
  if (!fs::exists(voices / "alba-mackenna" / "casual.wav")) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> samples(11 * 24000);
    for (float& s : samples) s = noise(rng);
    fs::create_directories(voices / "alba-mackenna");
    testsupport::writeWav16(voices / "alba-mackenna" / "casual.wav", samples, 24000, 1);
  }
  static const testsupport::ScopedEnv home("HOME", (root / "home").string());
  static const testsupport::ScopedEnv source("VERBATRIX_SOURCE_POCKET_TTS", "folder=" + exportFolder.string());
  static const testsupport::ScopedEnv voice("VERBATRIX_SOURCE_KYUTAI_TTS_VOICES", "folder=" + voices.string());
  return PocketTtsResourceDownloader::ensureModels();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PublishedSynthesis(benchmark::State& state) {
  const fs::path repo = laidOutRepository();
  if (repo.empty()) return state.SkipWithError("the published graphs could not be built (python3-onnx?)");
  platform::nn::ModelConfiguration configuration;
  configuration.computeUnits = platform::nn::ComputeUnits::cpuOnly;
  configuration.intraOpThreads = static_cast<int>(state.range(0));
  const Model condStep = Model::load(repo / "cond_step.mlmodelc", configuration);
  const Model flowStep = Model::load(repo / "flowlm_step.mlmodelc", configuration);
  const Model flowDecoder = Model::load(repo / "flow_decoder.mlmodelc", configuration);
  const Model mimiDecoder = Model::load(repo / "mimi_decoder_v2.mlmodelc", configuration);
  const PocketTtsConstantsBundle constants = PocketTtsConstantsLoader::load(repo);
  const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("alba", repo);
  const auto [spoken, framesAfterEos] = PocketTtsSynthesizer::normalizeText(kText);
  const auto embeddings = PocketTtsSynthesizer::embedTokens(constants.tokenizer.encode(spoken), constants);
  const auto bos = PocketTtsSynthesizer::createBosEmbedding(constants.bosEmbedding);
  bench::resetPeakResident();

  double work = 0, firstAudio = 0, prefill = 0;
  for (auto _ : state) {
    SeededRNG rng(7);
    auto mimi = PocketTtsSynthesizer::loadMimiInitialState(repo);
    const auto start = std::chrono::steady_clock::now();
    auto cache = PocketTtsSynthesizer::prefillKVCache(voice, embeddings, condStep);
    prefill = secondsSince(start);
    auto sequence = PocketTtsSynthesizer::createNaNSequence();
    for (std::int64_t frame = 0; frame < kFrames; ++frame) {
      auto [transformerOut, eos] = PocketTtsSynthesizer::runFlowLMStep(sequence, bos, cache, flowStep);
      benchmark::DoNotOptimize(eos);
      const auto latent = PocketTtsSynthesizer::flowDecode(transformerOut, C::numLsdSteps, C::temperature, flowDecoder, rng);
      benchmark::DoNotOptimize(PocketTtsSynthesizer::runMimiDecoder(latent, mimi, mimiDecoder));
      if (frame == 0) firstAudio = secondsSince(start);
      sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
    }
    work = secondsSince(start);
  }
  const double audio = static_cast<double>(kFrames * C::samplesPerFrame) / static_cast<double>(C::audioSampleRate);
  state.counters["realTimeFactor"] = work / audio;
  state.counters["firstAudioSeconds"] = firstAudio;
  state.counters["prefillSeconds"] = prefill;
  state.counters["peakResidentMB"] = bench::statusMB("VmHWM");
  state.SetLabel("load " + bench::loadAverage());
}
BENCHMARK(BM_PublishedSynthesis)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
