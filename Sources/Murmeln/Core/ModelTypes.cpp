#include "Murmeln/Core/ModelTypes.hpp"

#include <stdexcept>

namespace murmeln {

std::string_view description(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tiny: return "tiny";
    case ModelVariant::tinyEn: return "tiny.en";
    case ModelVariant::base: return "base";
    case ModelVariant::baseEn: return "base.en";
    case ModelVariant::small: return "small";
    case ModelVariant::smallEn: return "small.en";
    case ModelVariant::medium: return "medium";
    case ModelVariant::mediumEn: return "medium.en";
    case ModelVariant::large: return "large";
    case ModelVariant::largev2: return "large-v2";
    case ModelVariant::largev3: return "large-v3";
  }
  return "";
}

bool isMultilingual(ModelVariant v) {
  return !(v == ModelVariant::tinyEn || v == ModelVariant::baseEn || v == ModelVariant::smallEn ||
           v == ModelVariant::mediumEn);
}

std::string_view description(ModelState state) {
  switch (state) {
    case ModelState::unloading: return "Unloading";
    case ModelState::unloaded: return "Unloaded";
    case ModelState::loading: return "Loading";
    case ModelState::loaded: return "Loaded";
    case ModelState::prewarming: return "Specializing";
    case ModelState::prewarmed: return "Specialized";
    case ModelState::downloading: return "Downloading";
    case ModelState::downloaded: return "Downloaded";
  }
  return "";
}

std::string_view description(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

std::string_view rawValue(ChunkingStrategy s) { return s == ChunkingStrategy::vad ? "vad" : "none"; }

std::optional<ChunkingStrategy> chunkingStrategyFromRaw(std::string_view raw) {
  if (raw == "none") return ChunkingStrategy::none;
  if (raw == "vad") return ChunkingStrategy::vad;
  return std::nullopt;
}

std::string_view description(DecodingTask task) { return task == DecodingTask::translate ? "translate" : "transcribe"; }

nlohmann::json toJson(DecodingTask task) {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(description(task))] = nlohmann::json::object();
  return out;
}

DecodingTask decodingTaskFromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("Invalid number of keys found, expected one.");
  bool t = json.contains("transcribe"), r = json.contains("translate");
  if (json.size() != 1 || (t == r)) throw std::invalid_argument("Invalid number of keys found, expected one.");
  return t ? DecodingTask::transcribe : DecodingTask::translate;
}

}  // namespace murmeln
