#pragma once
// Small value types shared by the recognizer and its stages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace murmeln {

enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };
inline constexpr ModelVariant kAllModelVariants[] = {
    ModelVariant::tiny,   ModelVariant::tinyEn,  ModelVariant::base,     ModelVariant::baseEn,
    ModelVariant::small,  ModelVariant::smallEn, ModelVariant::medium,   ModelVariant::mediumEn,
    ModelVariant::large,  ModelVariant::largev2, ModelVariant::largev3};
std::string_view description(ModelVariant variant);
bool isMultilingual(ModelVariant variant);

enum class ModelState { unloading, unloaded, loading, loaded, prewarming, prewarmed, downloading, downloaded };
std::string_view description(ModelState state);

using ComputeUnits = platform::nn::ComputeUnits;
// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other value.
std::string_view description(ComputeUnits units);

struct ModelComputeOptions {
  ComputeUnits melCompute = ComputeUnits::cpuAndGPU;
  // No operating-system rule applies here: the encoder defaults to the neural-engine choice.
  ComputeUnits audioEncoderCompute = ComputeUnits::cpuAndNeuralEngine;
  ComputeUnits textDecoderCompute = ComputeUnits::cpuAndNeuralEngine;
  ComputeUnits prefillCompute = ComputeUnits::cpuOnly;
  bool operator==(const ModelComputeOptions&) const = default;
};

struct AudioChunk {
  int64_t seekOffsetIndex = 0;
  std::vector<float> audioSamples;
};

enum class ChunkingStrategy { none, vad };
std::string_view rawValue(ChunkingStrategy strategy);
std::optional<ChunkingStrategy> chunkingStrategyFromRaw(std::string_view raw);

enum class DecodingTask { transcribe, translate };
std::string_view description(DecodingTask task);
// {"transcribe":{}}; reading anything but exactly one known key throws std::invalid_argument
// with "Invalid number of keys found, expected one."
nlohmann::json toJson(DecodingTask task);
DecodingTask decodingTaskFromJson(const nlohmann::json& json);

}  // namespace murmeln
