#include "Platform/NeuralRuntime/WhisperFeatureConfig.hpp"

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn {

int64_t whisperMelBands(std::string_view configText, const std::string& bundleName) {
  auto fail = [&](const std::string& why) -> ModelError {
    return ModelError(ModelErrc::kBadDescriptor, bundleName + ": the feature extractor's configuration " + why);
  };
  const auto config = nlohmann::json::parse(configText.begin(), configText.end(), nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) throw fail("is not a JSON object");
  const auto bands = config.find("feature_size");
  if (bands == config.end() || !bands->is_number_integer() || bands->get<int64_t>() < 1 || bands->get<int64_t>() > 512)
    throw fail("gives no \"feature_size\" between 1 and 512");
  // What our log-mel computes; a configuration that says otherwise wants another front end.
  const std::pair<const char*, int64_t> fixed[] = {{"sampling_rate", 16000}, {"n_fft", 400}, {"hop_length", 160},
                                                   {"n_samples", 480000},    {"nb_max_frames", 3000}};
  for (const auto& [key, value] : fixed) {
    const auto it = config.find(key);
    if (it != config.end() && !(it->is_number_integer() && it->get<int64_t>() == value))
      throw fail("asks for another \"" + std::string(key) + "\" than " + std::to_string(value));
  }
  if (const auto it = config.find("feature_extractor_type");
      it != config.end() && !(it->is_string() && *it == "WhisperFeatureExtractor"))
    throw fail("is not a WhisperFeatureExtractor's");
  return bands->get<int64_t>();
}

}  // namespace platform::nn
