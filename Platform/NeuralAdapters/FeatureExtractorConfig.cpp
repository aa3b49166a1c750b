#include "Platform/NeuralAdapters/FeatureExtractorConfig.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn {

int64_t featureExtractorBands(std::string_view configText, const std::string& bundleName,
                              const FeatureExtractorRule& rule) {
  auto fail = [&](const std::string& why) -> ModelError {
    return ModelError(ModelErrc::kBadDescriptor, bundleName + ": the feature extractor's configuration " + why);
  };
  const auto config = nlohmann::json::parse(configText.begin(), configText.end(), nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) throw fail("is not a JSON object");
  const auto bands = config.find("feature_size");
  if (bands == config.end() || !bands->is_number_integer() || bands->get<int64_t>() < 1 ||
      bands->get<int64_t>() > rule.maxBands)
    throw fail("gives no \"feature_size\" between 1 and " + std::to_string(rule.maxBands));
  for (const auto& [key, value] : rule.fixed) {
    const auto it = config.find(key);
    if (it == config.end()) continue;
    const bool same = value == std::floor(value) ? it->is_number_integer() && it->get<double>() == value
                                                 : it->is_number() && std::fabs(it->get<double>() - value) < 1e-6;
    if (!same) {
      std::string text = std::to_string(value);
      if (value == std::floor(value)) text = std::to_string(static_cast<int64_t>(value));
      else while (text.back() == '0') text.pop_back();
      throw fail("asks for another \"" + key + "\" than " + text);
    }
  }
  if (const auto it = config.find("feature_extractor_type");
      it != config.end() && !(it->is_string() && *it == rule.extractorType))
    throw fail("is not a " + rule.extractorType + "'s");
  return bands->get<int64_t>();
}

}  // namespace platform::nn
