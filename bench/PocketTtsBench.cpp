// Speech synthesis costs that belong to our code, not to the models:
//
// BM_SentencePieceEncode: the synthesiser's tokenizer on 10 MB of English text in lines of about
//   1 KB (a vocabulary of 4001 pieces from the llama2 tokenizer in .deps, ranked by id; the
//   fixture vocabulary when it is absent). Counters: bytes/s, and referenceRatio = our seconds /
//   the seconds of one hash lookup per space-separated word of the same text, in the same run.
//
// BM_SentencePieceLongestPiece: the worst case a model can make, one piece of the longest length
//   the tokenizer accepts ("a" x 512) added to that vocabulary, on 100 KB of "a". Counter:
//   perByteRatio = our seconds per byte / BM_SentencePieceEncode's per byte of English, measured
//   in the same run; bounded by the accepted length, whatever the text's.
//
// BM_ChunkText: the synthesiser's chunking of 100 KB of unpunctuated English (as a recognizer
//   may write it: one sentence, one clause) with an address of 20 KB that has no space in it.
//   Counter: encodeRatio = chunking seconds / the seconds of one encode of the same text, in the
//   same run: how many times chunking reads the text over.
//
// BM_SynthesisLoopOwnWork: a synthesis of three sentences with the built-in fixture voice on
//   fixture models that cost almost nothing (flow-LM caches cut to one element after the first
//   step; build/fixtures from the build_onnx_fixtures test step). The same predictions are then
//   replayed alone, in the same run, as the reference. Counters: ownCorePercent = (process CPU
//   seconds of the synthesis - those of the replay) / seconds of audio x 100, the share of one
//   core that the loop itself needs to keep up with playback; audioSeconds; predictions.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <random>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using platform::nn::DictionaryFeatureProvider;
using platform::nn::Model;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string varint(std::uint64_t v) {
  std::string out;
  do {
    auto byte = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (v);
  return out;
}

std::string lengthDelimited(int field, const std::string& payload) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(payload.size()) + payload;
}

std::string vocabularyModel() {
  const fs::path llama = testsupport::depsDir() / "tokenizers" / "llama2" / "tokenizer.json";
  const auto json = nlohmann::json::parse(readAll(llama), nullptr, false);
  if (json.is_discarded() || !json.contains("model"))
    return readAll(testsupport::fixturesDir() / "pockettts" / "pocket-tts" / "constants_bin" / "tokenizer.model");
  std::vector<std::string> pieces(4001);
  for (const auto& [piece, id] : json["model"]["vocab"].items())
    if (id.get<std::int64_t>() < 4001) pieces[static_cast<std::size_t>(id.get<std::int64_t>())] = piece;
  std::string model;
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    const float score = -static_cast<float>(id) / 1000.0f;
    std::string bits(4, '\0');
    std::memcpy(bits.data(), &score, 4);
    model += lengthDelimited(1, lengthDelimited(1, pieces[id]) + varint(2 << 3 | 5) + bits);
  }
  return model;
}

std::vector<std::string> englishLines(std::size_t bytes) {
  static const char* kSentences[] = {
      "The meeting started at half past nine and we discussed the quarterly numbers in detail.",
      "Please send the slides to everyone before Thursday, and book the larger room.",
      "Dr. Smith said the results were promising, although the sample was small.",
      "We agreed to revisit the roadmap next week; nobody objected.",
      "Revenue grew by 12.5 percent, while costs stayed roughly flat at 3,400 dollars.",
      "Could you summarise the action items for the team?",
      "The caf\u00e9 on the corner opens at seven, so we can meet there first.",
      "It was a long day, but the demo worked on the first try!",
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kSentences) - 1);
  std::vector<std::string> lines;
  std::size_t total = 0;
  while (total < bytes) {
    std::string line;
    while (line.size() < 1000) line += std::string(kSentences[pick(rng)]) + " ";
    total += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_SentencePieceEncode(benchmark::State& state) {
  const SentencePieceTokenizer tokenizer(vocabularyModel());
  const std::vector<std::string> lines = englishLines(10u << 20);
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();

  // The reference: one hash lookup per word.
  std::unordered_map<std::string, int> words;
  const auto referenceStart = std::chrono::steady_clock::now();
  long long found = 0;
  for (const auto& line : lines)
    for (std::size_t start = 0; start < line.size();) {
      const std::size_t end = std::min(line.find(' ', start), line.size());
      found += words.emplace(line.substr(start, end - start), 0).second;
      start = end + 1;
    }
  const double referenceSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - referenceStart).count();
  benchmark::DoNotOptimize(found);

  double seconds = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tokens = 0;
    for (const auto& line : lines) tokens += tokenizer.encode(line).size();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["referenceRatio"] = seconds / referenceSeconds;
}
BENCHMARK(BM_SentencePieceEncode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SentencePieceLongestPiece(benchmark::State& state) {
  const std::string english = vocabularyModel();
  const float score = -1.0f;
  std::string bits(4, '\0');
  std::memcpy(bits.data(), &score, 4);
  const std::string longest(static_cast<std::size_t>(SentencePieceTokenizer::maxAcceptedPieceLength), 'a');
  const SentencePieceTokenizer tokenizer(english + lengthDelimited(1, lengthDelimited(1, longest) + varint(2 << 3 | 5) + bits));
  const std::string text(100000, 'a');
  std::string line;
  for (const std::string& l : englishLines(100000)) line += l;
  const double referencePerByte = secondsOf([&] { benchmark::DoNotOptimize(tokenizer.encode(line)); }) / line.size();
  double seconds = 0;
  for (auto _ : state) {
    seconds = secondsOf([&] { benchmark::DoNotOptimize(tokenizer.encode(text)); });
    state.SetIterationTime(seconds);
  }
  state.counters["perByteRatio"] = seconds / static_cast<double>(text.size()) / referencePerByte;
}
BENCHMARK(BM_SentencePieceLongestPiece)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ChunkText(benchmark::State& state) {
  const SentencePieceTokenizer tokenizer(vocabularyModel());
  const auto unpunctuated = [](std::size_t bytes) {
    std::string out;
    for (const std::string& line : englishLines(bytes))
      for (const char c : line)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') out += static_cast<char>(std::tolower(c));
    return out;
  };
  std::string text = unpunctuated(50000) + "https://example/";
  for (int i = 0; text.size() < 70000; ++i) text += "segment" + std::to_string(i) + "/";
  text += " " + unpunctuated(30000);
  const double reference = secondsOf([&] { benchmark::DoNotOptimize(tokenizer.encode(text)); });
  double seconds = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    seconds = secondsOf([&] { chunks = PocketTtsSynthesizer::chunkText(text, tokenizer, 50).size(); });
    state.SetIterationTime(seconds);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["encodeRatio"] = seconds / reference;
}
BENCHMARK(BM_ChunkText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fixture repository with the light flow-LM models, in a cache under `home`.
void installLightRepository(const fs::path& home) {
  const fs::path fixtures = testsupport::fixturesDir() / "pockettts";
  const fs::path repo = home / ".cache" / "corvaneaudio" / "Models" / "pocket-tts";
  fs::create_directories(repo);
  for (const auto& entry : fs::directory_iterator(fixtures / "pocket-tts"))
    fs::copy(entry.path(), repo / entry.path().filename(), fs::copy_options::recursive);
  for (const char* light : {"cond_step.mlmodelc", "flowlm_step.mlmodelc"}) {
    fs::remove_all(repo / light);
    fs::copy(fixtures / "variants" / "light" / light, repo / light, fs::copy_options::recursive);
  }
}

// The predictions of a synthesis, made alone: `condSteps` cond_step calls, `frames` flow-LM and
// Mimi steps and eight flow-decoder steps each, with inputs of the same shapes.
double replaySeconds(PocketTtsModelStore& store, std::int64_t condSteps, std::int64_t frames) {
  const Model condStep = store.condStep(), flowlm = store.flowlmStep(), flow = store.flowDecoder(),
              mimi = store.mimiDecoder();
  DictionaryFeatureProvider cache;
  for (int i = 0; i < 6; ++i) {
    cache.set("cache" + std::to_string(i), MultiArray({1, 1, 1, 1, 1}, MultiArrayDataType::float32));
    cache.set("position" + std::to_string(i), MultiArray({1}, MultiArrayDataType::float32));
  }
  DictionaryFeatureProvider cond = cache, step = cache;
  cond.set("conditioning", MultiArray({1, 1, 1024}, MultiArrayDataType::float32));
  step.set("sequence", PocketTtsSynthesizer::createNaNSequence());
  step.set("bos_emb", MultiArray({32}, MultiArrayDataType::float32));
  const DictionaryFeatureProvider decoder = {{"transformer_out", MultiArray({1, 1024}, MultiArrayDataType::float32)},
                                             {"latent", MultiArray({1, 32}, MultiArrayDataType::float32)},
                                             {"s", MultiArray({1, 1}, MultiArrayDataType::float32)},
                                             {"t", MultiArray({1, 1}, MultiArrayDataType::float32)}};
  DictionaryFeatureProvider mimiInputs;
  mimiInputs.set("latent", MultiArray({1, 32}, MultiArrayDataType::float32));
  for (const auto& [name, tensor] : PocketTtsSynthesizer::loadMimiInitialState(store.repoDir()).tensors)
    mimiInputs.set(name, tensor);

  const double start = processSeconds();
  for (std::int64_t i = 0; i < condSteps; ++i) benchmark::DoNotOptimize(condStep.prediction(cond));
  for (std::int64_t f = 0; f < frames; ++f) {
    benchmark::DoNotOptimize(flowlm.prediction(step));
    for (int k = 0; k < 8; ++k) benchmark::DoNotOptimize(flow.prediction(decoder));
    benchmark::DoNotOptimize(mimi.prediction(mimiInputs));
  }
  return processSeconds() - start;
}

void BM_SynthesisLoopOwnWork(benchmark::State& state) {
  testsupport::TempDir home;
  testsupport::ScopedEnv homeEnv("HOME", home.path().string());
  installLightRepository(home.path());
  PocketTtsModelStore store;
  store.loadIfNeeded();
  const std::string text =
      "Hello there, this is a test of the speech. The quick brown fox jumps over the lazy dog. "
      "One two three four five six seven eight nine ten.";
  const auto chunks = PocketTtsSynthesizer::chunkText(text, store.constants()->tokenizer, 50);
  std::int64_t condSteps = 0;
  for (const auto& chunk : chunks)
    condSteps += 125 + static_cast<std::int64_t>(
                           store.constants()->tokenizer.encode(PocketTtsSynthesizer::normalizeText(chunk).first).size());

  double own = 0, audio = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const double start = processSeconds();
    const auto result = PocketTtsSynthesizer::withModelStore(
        store, [&] { return PocketTtsSynthesizer::synthesize(text, std::string("alba"), 0.7f, 1, true); });
    const double total = processSeconds() - start;
    frames = result.frameCount;
    audio = static_cast<double>(result.samples.size()) / 24000.0;
    own = total - replaySeconds(store, condSteps, frames);
    state.SetIterationTime(total);
  }
  state.counters["audioSeconds"] = audio;
  state.counters["predictions"] = static_cast<double>(condSteps + 10 * frames);
  state.counters["ownCorePercent"] = own / audio * 100.0;
}
BENCHMARK(BM_SynthesisLoopOwnWork)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
