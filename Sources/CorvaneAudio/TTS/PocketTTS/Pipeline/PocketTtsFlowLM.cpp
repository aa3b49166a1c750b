// The conditioning and flow-LM steps: the key-value cache is primed one token at a time with
// `cond_step` and advanced one frame at a time with `flowlm_step`.

#include <cmath>
#include <cstring>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace corvane {

using platform::nn::DictionaryFeatureProvider;
using platform::nn::Model;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;

const std::array<std::string_view, 6> PocketTtsSynthesizer::CondStepKeys::cacheKeys = platform::nn::pockettts::kCacheOutputs;
const std::array<std::string_view, 6> PocketTtsSynthesizer::CondStepKeys::positionKeys =
    platform::nn::pockettts::kCondStepPositionOutputs;
const std::array<std::string_view, 6> PocketTtsSynthesizer::FlowLMStepKeys::cacheKeys = platform::nn::pockettts::kCacheOutputs;
const std::array<std::string_view, 6> PocketTtsSynthesizer::FlowLMStepKeys::positionKeys =
    platform::nn::pockettts::kFlowStepPositionOutputs;

namespace {

constexpr std::int64_t kLayers = PocketTtsConstants::kvCacheLayers;
constexpr std::int64_t kDim = PocketTtsConstants::embeddingDim;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

// The cache and position inputs of both models.
void addCacheInputs(DictionaryFeatureProvider& inputs, const PocketTtsSynthesizer::KVCacheState& state) {
  for (std::int64_t i = 0; i < kLayers; ++i) {
    inputs.set("cache" + std::to_string(i), state.caches[static_cast<std::size_t>(i)]);
    inputs.set("position" + std::to_string(i), state.positions[static_cast<std::size_t>(i)]);
  }
}

// Adopts each layer's new cache and position from `outputs`, layer by layer; a missing output
// fails after the layers before it were replaced.
void adoptCacheOutputs(const DictionaryFeatureProvider& outputs, PocketTtsSynthesizer::KVCacheState& state,
                       const std::array<std::string_view, 6>& cacheKeys,
                       const std::array<std::string_view, 6>& positionKeys, const std::string& model) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLayers); ++i) {
    const std::string cacheKey(cacheKeys[i]);
    const auto cache = outputs.multiArray(cacheKey);
    if (!cache) throw PocketTTSError::processingFailed("Missing " + model + " cache output: " + cacheKey);
    const std::string positionKey(positionKeys[i]);
    const auto position = outputs.multiArray(positionKey);
    if (!position) throw PocketTTSError::processingFailed("Missing " + model + " position output: " + positionKey);
    state.caches[i] = *cache;
    state.positions[i] = *position;
  }
}

MultiArray createConditioningToken(std::span<const float> from, std::int64_t offset, std::int64_t dim) {
  MultiArray token({1, 1, dim}, MultiArrayDataType::float32);
  std::memcpy(token.data<float>(), from.data() + offset, static_cast<std::size_t>(dim) * sizeof(float));
  return token;
}

}  // namespace

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState() {
  KVCacheState state;
  for (std::int64_t i = 0; i < kLayers; ++i) {
    // New arrays are zero-filled.
    state.caches.emplace_back(std::vector<std::int64_t>{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64},
                              MultiArrayDataType::float32);
    state.positions.emplace_back(std::vector<std::int64_t>{1}, MultiArrayDataType::float32);
  }
  return state;
}

void PocketTtsSynthesizer::runCondStep(const MultiArray& conditioning, KVCacheState& state, const Model& model) {
  DictionaryFeatureProvider inputs;
  inputs.set("conditioning", conditioning);
  addCacheInputs(inputs, state);
  adoptCacheOutputs(model.prediction(inputs), state, CondStepKeys::cacheKeys, CondStepKeys::positionKeys, "cond_step");
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(const PocketTtsVoiceData& voiceData,
                                                                        const std::vector<std::vector<float>>& textEmbeddings,
                                                                        const Model& model) {
  if (voiceData.promptLength < 0 ||
      static_cast<std::uint64_t>(voiceData.audioPrompt.size()) / kDim < static_cast<std::uint64_t>(voiceData.promptLength))
    throw PocketTTSError::processingFailed("Voice prompt holds " + std::to_string(voiceData.audioPrompt.size()) +
                                           " values, too few for " + std::to_string(voiceData.promptLength) + " frames of " +
                                           std::to_string(kDim));
  for (const auto& row : textEmbeddings)
    if (static_cast<std::int64_t>(row.size()) < kDim)
      throw PocketTTSError::processingFailed("Text embedding row holds " + std::to_string(row.size()) + " values, not " +
                                             std::to_string(kDim));
  KVCacheState state = emptyKVCacheState();
  for (std::int64_t frame = 0; frame < voiceData.promptLength; ++frame)
    runCondStep(createConditioningToken(voiceData.audioPrompt, frame * kDim, kDim), state, model);
  for (const auto& row : textEmbeddings) runCondStep(createConditioningToken(row, 0, kDim), state, model);
  // The position belongs to the model; a value that is no number is logged as it is.
  const auto position = static_cast<float>(state.positions[0].at(0));
  logger().info("KV cache prefilled to position " +
                (std::isfinite(position) && std::fabs(position) < 9e18f ? std::to_string(static_cast<std::int64_t>(position))
                                                                         : std::to_string(position)));
  return state;
}

std::pair<MultiArray, float> PocketTtsSynthesizer::runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmb,
                                                                KVCacheState& state, const Model& model) {
  DictionaryFeatureProvider inputs;
  inputs.set("sequence", sequence);
  inputs.set("bos_emb", bosEmb);
  addCacheInputs(inputs, state);
  const DictionaryFeatureProvider outputs = model.prediction(inputs);
  const auto transformerOut = outputs.multiArray("input");
  if (!transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  const auto eos = outputs.multiArray("var_2582");
  if (!eos || eos->count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  const auto eosLogit = static_cast<float>(eos->at(0));
  adoptCacheOutputs(outputs, state, FlowLMStepKeys::cacheKeys, FlowLMStepKeys::positionKeys, "flowlm_step");
  return {*transformerOut, eosLogit};
}

}  // namespace corvane
