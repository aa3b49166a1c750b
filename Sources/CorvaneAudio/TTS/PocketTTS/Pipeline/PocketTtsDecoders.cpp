// The per-frame decoders: the flow decoder turns the flow LM's output into a latent from seeded
// noise, and the streaming Mimi decoder turns each latent into 1920 samples.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/Shared/TtsFiles.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace corvane {

namespace fs = std::filesystem;
using platform::nn::DictionaryFeatureProvider;
using platform::nn::Model;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;

const std::array<std::pair<std::string_view, std::string_view>, 26> PocketTtsSynthesizer::mimiStateMapping =
    platform::nn::pockettts::kMimiStates;

namespace {

constexpr std::int64_t kLatentDim = PocketTtsConstants::latentDim;
constexpr std::int64_t kFrameSamples = PocketTtsConstants::samplesPerFrame;
// 2π as the float just below the nearest one (0x40C90FDB); the noise is defined with this value.
const float kTwoPi = std::bit_cast<float>(0x40C90FDAu);
constexpr std::uint32_t kUnitDrawBound = (1u << 24) + 1;

// The manifest and the state data are downloaded files: bounded before anything is allocated.
constexpr std::uintmax_t kMaxManifestBytes = 16u << 20;
constexpr std::int64_t kMaxStateElements = std::int64_t{64} << 20;  // 256 MiB of float32, all states together
constexpr std::size_t kMaxStateRank = 16;

MultiArray floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
  MultiArray array(std::move(shape), MultiArrayDataType::float32);
  if (static_cast<std::int64_t>(values.size()) != array.count())
    throw std::invalid_argument("a latent holds " + std::to_string(kLatentDim) + " values");
  if (!values.empty()) std::memcpy(array.data<float>(), values.data(), values.size() * sizeof(float));
  return array;
}

// The first `count` values of an output in logical order, float16 widened; fewer fail.
std::vector<float> leadingValues(const MultiArray& array, std::int64_t count, const std::string& what) {
  if (array.count() < count)
    throw PocketTTSError::processingFailed(what + " holds " + std::to_string(array.count()) + " values, fewer than " +
                                           std::to_string(count));
  std::vector<float> values(static_cast<std::size_t>(count));
  if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(values.data(), array.data<float>(), values.size() * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.at(i));
  }
  return values;
}

// State names become file names: only letters, digits and underscores, as every real state has.
bool isPlainStateName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::vector<std::int64_t>> integerShape(const nlohmann::json& shape) {
  if (!shape.is_array()) return std::nullopt;
  std::vector<std::int64_t> dims;
  for (const auto& d : shape) {
    if (!d.is_number_integer()) return std::nullopt;
    if (d.is_number_unsigned() && d.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    dims.push_back(d.get<std::int64_t>());
  }
  return dims;
}

PocketTTSError unusableState(const std::string& name, const std::string& why) {
  return PocketTTSError::processingFailed("Mimi state " + name + " " + why);
}

}  // namespace

std::vector<float> PocketTtsSynthesizer::flowDecode(const MultiArray& transformerOut, std::int64_t numSteps,
                                                    float temperature, const Model& model, SeededRNG& rng) {
  if (numSteps < 0) throw std::invalid_argument("flowDecode needs zero or more steps");
  const float sigma = std::sqrt(temperature);
  std::vector<float> x(static_cast<std::size_t>(kLatentDim));
  for (float& value : x) {
    // Box-Muller, cosine half only; u1 never reaches 0, so its logarithm stays finite.
    const float u1 = static_cast<float>(rng.next(kUnitDrawBound)) * 0x1p-24f + std::numeric_limits<float>::denorm_min();
    const float u2 = static_cast<float>(rng.next(kUnitDrawBound)) * 0x1p-24f;
    value = sigma * (std::sqrt(-2.0f * std::log(u1)) * std::cos(kTwoPi * u2));
  }
  const MultiArray flat = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim);
  if (numSteps == 0) return x;
  const float dt = 1.0f / static_cast<float>(numSteps);
  for (std::int64_t i = 0; i < numSteps; ++i) {
    const float s = dt * static_cast<float>(i);
    const float t = dt * static_cast<float>(i + 1);
    const std::vector<float> v = runFlowDecoderStep(flat, x, s, t, model);
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = x[j] + v[j] * dt;
  }
  return x;
}

std::vector<float> PocketTtsSynthesizer::runFlowDecoderStep(const MultiArray& transformerOut, std::span<const float> latent,
                                                            float s, float t, const Model& model) {
  const DictionaryFeatureProvider outputs = model.prediction(DictionaryFeatureProvider{
      {"transformer_out", transformerOut},
      {"latent", floatArray({1, kLatentDim}, latent)},
      {"s", floatArray({1, 1}, std::span<const float>(&s, 1))},
      {"t", floatArray({1, 1}, std::span<const float>(&t, 1))}});
  const std::vector<std::string> names = outputs.featureNames();
  const auto velocity = names.empty() ? std::nullopt : outputs.multiArray(names.front());
  if (!velocity) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  return leadingValues(*velocity, kLatentDim, "Flow decoder velocity");
}

MultiArray PocketTtsSynthesizer::reshapeToFlat(const MultiArray& array, std::int64_t dim) {
  return floatArray({1, dim}, leadingValues(array, dim, "Flow-LM output"));
}

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / std::string(ModelNames::PocketTTS::constantsBinDir);
  const nlohmann::json manifest = nlohmann::json::parse(ttsfiles::readFile(folder / "manifest.json", kMaxManifestBytes));
  const auto initial = manifest.is_object() ? manifest.find("mimi_init_state") : manifest.end();
  if (!manifest.is_object() || initial == manifest.end() || !initial->is_object())
    throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");

  MimiState state;
  std::int64_t total = 0;
  for (const auto& [name, entry] : initial->items()) {
    if (!entry.is_object() || !isPlainStateName(name)) continue;
    const auto shapeField = entry.find("shape");
    const auto bytesField = entry.find("bytes");
    if (shapeField == entry.end() || bytesField == entry.end() || !bytesField->is_number_integer()) continue;
    const auto shape = integerShape(*shapeField);
    if (!shape) continue;
    if (shape->size() > kMaxStateRank) throw unusableState(name, "has more than 16 dimensions");

    std::int64_t count = 1;
    bool empty = false;
    for (const std::int64_t d : *shape) {
      if (d < 0) throw unusableState(name, "has a negative size");
      if (d == 0) empty = true;
      if (d > 0 && count > kMaxStateElements / d) throw unusableState(name, "is too large");
      count = empty ? 0 : count * d;
    }
    total += count;
    if (total > kMaxStateElements) throw PocketTTSError::processingFailed("Mimi states are too large");

    MultiArray tensor(*shape, MultiArrayDataType::float32);
    const bool bytesNegative = bytesField->is_number_integer() && !bytesField->is_number_unsigned() &&
                               bytesField->get<std::int64_t>() < 0;
    const std::uint64_t bytes = bytesNegative ? 0 : bytesField->get<std::uint64_t>();
    if (bytes > 0 && !empty) {
      if (bytes / sizeof(float) > static_cast<std::uint64_t>(count))
        throw unusableState(name, "declares " + std::to_string(bytes) + " bytes for " + std::to_string(count) + " values");
      const fs::path file = folder / "mimi_init_state" / (name + ".bin");
      const std::string data = ttsfiles::readFilePrefix(file, bytes);
      if (data.size() < bytes)
        throw unusableState(name, "data holds " + std::to_string(data.size()) + " bytes, fewer than its " +
                                      std::to_string(bytes));
      const std::size_t values = static_cast<std::size_t>(bytes / sizeof(float));
      if (values) std::memcpy(tensor.data<float>(), data.data(), values * sizeof(float));
    }
    state.tensors.insert_or_assign(name, tensor);
  }
  for (const char* offset : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"})
    if (!state.tensors.contains(offset)) state.tensors.emplace(offset, MultiArray({1}, MultiArrayDataType::float32));
  return state;
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state, const Model& model) {
  DictionaryFeatureProvider inputs;
  inputs.set("latent", floatArray({1, kLatentDim}, latent));
  for (const auto& [name, tensor] : state.tensors) inputs.set(name, tensor);
  const DictionaryFeatureProvider outputs = model.prediction(inputs);
  const auto audio = outputs.multiArray(std::string(platform::nn::pockettts::kMimiAudioOutput));
  if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  std::vector<float> samples = leadingValues(*audio, kFrameSamples, "Mimi audio output");
  for (const auto& [stateName, outputName] : mimiStateMapping) {
    const auto next = outputs.multiArray(std::string(outputName));
    if (!next)
      throw PocketTTSError::processingFailed("Missing Mimi state output: " + std::string(outputName) + " (for " +
                                             std::string(stateName) + ")");
    state.tensors.insert_or_assign(std::string(stateName), *next);
  }
  return samples;
}

}  // namespace corvane
