#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <sys/random.h>

#include <bit>
#include <charconv>
#include <limits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioWAV.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/Shared/AudioPostProcessor.hpp"
#include "CorvaneAudio/TTS/Shared/FixedDecimals.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace corvane {

using platform::nn::Model;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;
namespace C = PocketTtsConstants;

namespace {

thread_local PocketTtsModelStore* boundStore = nullptr;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t randomSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t have = 0;
  while (have < sizeof seed) {
    const ssize_t n = ::getrandom(bytes + have, sizeof seed - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;  // a kernel without getrandom
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
  }
  return seed;
}

MultiArray latentArray(std::vector<std::int64_t> shape, std::span<const float> values) {
  if (static_cast<std::int64_t>(values.size()) < C::latentDim)
    throw PocketTTSError::processingFailed("A latent holds " + std::to_string(C::latentDim) + " values, not " +
                                           std::to_string(values.size()));
  MultiArray array(std::move(shape), MultiArrayDataType::float32);
  std::memcpy(array.data<float>(), values.data(), static_cast<std::size_t>(C::latentDim) * sizeof(float));
  return array;
}

std::int64_t wordCount(const std::string& text) {
  std::int64_t count = 0;
  bool inWord = false;
  for (const char c : text) {
    if (c != ' ' && !inWord) ++count;
    inWord = c != ' ';
  }
  return count;
}

// What one synthesis shares between its chunks.
struct Run {
  const PocketTtsConstantsBundle& constants;
  const PocketTtsVoiceData& voice;
  float temperature;
  Model condStep, flowlmStep, flowDecoder, mimiDecoder;
  SeededRNG rng;
  PocketTtsSynthesizer::MimiState mimi;
  MultiArray bos;
  std::vector<std::vector<float>> frames;
  std::int64_t cachePositions = C::kvCacheMaxLen;
};

// The positions of the flow model's cache: what its models say (an export's may be larger), or
// our own bundles' 512.
std::int64_t cachePositionsOf(const Model& condStep, const Model& flowlmStep) {
  std::int64_t positions = std::numeric_limits<std::int64_t>::max();
  bool said = false;
  for (const Model* model : {&condStep, &flowlmStep}) {
    const auto& metadata = model->modelDescription().metadata;
    const auto it = metadata.find(platform::nn::pockettts::kCachePositionsMetadata);
    if (it == metadata.end()) continue;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
    if (error != std::errc() || end != it->second.data() + it->second.size() || value < 1) continue;
    positions = std::min(positions, value);
    said = true;
  }
  return said ? positions : C::kvCacheMaxLen;
}

// Generates the frames of one chunk into run.frames; returns the chunk's end-of-speech step.
std::optional<std::int64_t> generateChunk(Run& run, const std::string& chunk, std::size_t index, std::size_t count) {
  using S = PocketTtsSynthesizer;
  const std::string label = std::to_string(index);
  const auto [spoken, framesAfterEos] = S::normalizeText(chunk);
  logger().info("Chunk " + label + "/" + std::to_string(count) + ": '" + spoken + "'");
  const std::vector<std::int64_t> ids = run.constants.tokenizer.encode(spoken);

  // Every prefill token and every flow-LM step takes one cache position; the budget must not
  // run the steps past the last one.
  const std::int64_t prefilled = run.voice.promptLength + static_cast<std::int64_t>(ids.size());
  if (prefilled >= run.cachePositions)
    throw PocketTTSError::processingFailed("Chunk " + label + " needs " + std::to_string(prefilled) +
                                           " key-value cache positions for its voice prompt and text, and the cache holds " +
                                           std::to_string(run.cachePositions));
  const auto prefillStart = std::chrono::steady_clock::now();
  S::KVCacheState cache = S::prefillKVCache(run.voice, S::embedTokens(ids, run.constants), run.condStep);
  logger().info("Chunk " + label + " prefill: " + fixedDecimals(secondsSince(prefillStart), 2) + "s (" +
                std::to_string(ids.size()) + " tokens)");

  std::int64_t budget = S::estimateMaxFrames(chunk);
  if (budget > run.cachePositions - prefilled) {
    budget = run.cachePositions - prefilled;
    logger().info("Chunk " + label + " frame budget limited to " + std::to_string(budget) + " by the key-value cache");
  }

  MultiArray sequence = S::createNaNSequence();
  std::optional<std::int64_t> eosStep;
  for (std::int64_t step = 0; step < budget; ++step) {
    auto [transformerOut, eosLogit] = S::runFlowLMStep(sequence, run.bos, cache, run.flowlmStep);
    if (eosLogit > C::eosThreshold && !eosStep) {
      eosStep = step;
      logger().info("Chunk " + label + " EOS at step " + std::to_string(step));
    }
    if (eosStep && step >= *eosStep + framesAfterEos + C::extraFramesAfterDetection) break;
    const std::vector<float> latent = S::flowDecode(transformerOut, C::numLsdSteps, run.temperature, run.flowDecoder, run.rng);
    run.frames.push_back(S::runMimiDecoder(latent, run.mimi, run.mimiDecoder));
    sequence = S::createSequenceFromLatent(latent);
    if (step % 20 == 0) logger().info("Chunk " + label + " step " + std::to_string(step) + "...");
  }
  return eosStep;
}

}  // namespace

struct PocketTtsSynthesizer::Voice {
  const std::string* name = nullptr;           // a built-in voice of the store
  const PocketTtsVoiceData* data = nullptr;    // or a prompt of the caller's
};

PocketTtsModelStore* PocketTtsSynthesizer::Context::modelStore() noexcept { return boundStore; }

PocketTtsModelStore* PocketTtsSynthesizer::Context::exchange(PocketTtsModelStore* store) noexcept {
  PocketTtsModelStore* previous = boundStore;
  boundStore = store;
  return previous;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text, const std::string& voice,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
  return run(text, Voice{&voice, nullptr}, temperature, seed, deEss);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text,
                                                                       const PocketTtsVoiceData& voiceData,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
  return run(text, Voice{nullptr, &voiceData}, temperature, seed, deEss);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::run(const std::string& text, const Voice& voice,
                                                                float temperature, std::optional<std::uint64_t> seed,
                                                                bool deEss) {
  PocketTtsModelStore* store = Context::modelStore();
  if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  // The noise scale is the temperature's square root.
  if (!(temperature >= 0.0f))
    throw PocketTTSError::processingFailed("Temperature must be 0 or more, not " + std::to_string(temperature));
  logger().info(voice.name ? "PocketTTS synthesizing: '" + text + "'"
                           : "PocketTTS synthesizing with custom voice: '" + text + "'");

  const std::shared_ptr<const PocketTtsConstantsBundle> constants = store->constants();
  const PocketTtsVoiceData voiceData = voice.name ? store->voiceData(*voice.name) : *voice.data;

  const std::vector<std::string> chunks = chunkText(text, constants->tokenizer, C::maxTokensPerChunk);
  logger().info("Split into " + std::to_string(chunks.size()) + " chunk(s)");

  Run run{*constants,
          voiceData,
          temperature,
          store->condStep(),
          store->flowlmStep(),
          store->flowDecoder(),
          store->mimiDecoder(),
          SeededRNG(seed ? *seed : randomSeed()),
          {},
          {},
          {}};
  run.cachePositions = cachePositionsOf(run.condStep, run.flowlmStep);
  run.mimi = loadMimiInitialState(store->repoDir());
  run.bos = createBosEmbedding(constants->bosEmbedding);
  const auto start = std::chrono::steady_clock::now();

  std::optional<std::int64_t> eosStep;
  for (std::size_t i = 0; i < chunks.size(); ++i) eosStep = generateChunk(run, chunks[i], i + 1, chunks.size());
  logger().info("Generated " + std::to_string(run.frames.size()) + " frames in " + fixedDecimals(secondsSince(start), 2) + "s");

  SynthesisResult result;
  result.frameCount = static_cast<std::int64_t>(run.frames.size());
  result.eosStep = eosStep;
  for (const auto& frame : run.frames) result.samples.insert(result.samples.end(), frame.begin(), frame.end());
  run.frames.clear();
  if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(C::audioSampleRate), -3.0f, false);
  result.audio = AudioWAV::data(result.samples, static_cast<double>(C::audioSampleRate));
  logger().info("Audio duration: " +
                fixedDecimals(static_cast<double>(result.samples.size()) / static_cast<double>(C::audioSampleRate), 2) + "s");
  return result;
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<std::int64_t>& ids,
                                                                  const PocketTtsConstantsBundle& constants) {
  if (static_cast<std::int64_t>(constants.textEmbedTable.size()) < C::vocabSize * C::embeddingDim)
    throw PocketTTSError::processingFailed("The text embedding table holds fewer than " + std::to_string(C::vocabSize) +
                                           " rows");
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (id < 0 || id >= C::vocabSize) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(C::vocabSize) +
                       "), clamping");
      id = std::clamp<std::int64_t>(id, 0, C::vocabSize - 1);
    }
    const auto first = constants.textEmbedTable.begin() + id * C::embeddingDim;
    rows.emplace_back(first, first + C::embeddingDim);
  }
  return rows;
}

std::int64_t PocketTtsSynthesizer::estimateMaxFrames(const std::string& text) {
  return static_cast<std::int64_t>((static_cast<double>(wordCount(text)) + 2.0) * 12.5);
}

MultiArray PocketTtsSynthesizer::createBosEmbedding(std::span<const float> bosEmbedding) {
  return latentArray({C::latentDim}, bosEmbedding);
}

MultiArray PocketTtsSynthesizer::createNaNSequence() {
  MultiArray array({1, 1, C::latentDim}, MultiArrayDataType::float32);
  std::fill_n(array.data<float>(), C::latentDim, std::bit_cast<float>(0x7FC00000u));  // a quiet NaN
  return array;
}

MultiArray PocketTtsSynthesizer::createSequenceFromLatent(std::span<const float> latent) {
  return latentArray({1, 1, C::latentDim}, latent);
}

}  // namespace corvane
