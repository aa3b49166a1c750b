#include "CorvaneAudio/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace corvane {

namespace nn = platform::nn;

std::vector<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::vector<std::string> names;
  names.reserve(features.size());
  for (const auto& entry : features) names.push_back(entry.first);
  return names;
}

std::optional<nn::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
  auto it = features.find(name);
  if (it == features.end()) return std::nullopt;
  return it->second;
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const nn::FeatureProvider& source, const std::string& outputName, const std::string& inputName,
    std::map<std::string, nn::FeatureValue> additionalFeatures) {
  auto value = source.featureValue(outputName);
  if (!value) return std::nullopt;
  additionalFeatures.insert_or_assign(inputName, *value);
  return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<nn::MultiArray>& waveforms, const std::vector<nn::MultiArray>& masks) {
  std::vector<ZeroCopyDiarizerFeatureProvider> providers;
  const std::size_t n = std::min(waveforms.size(), masks.size());
  providers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::map<std::string, nn::FeatureValue> features;
    features.insert_or_assign("waveform", nn::FeatureValue(waveforms[i]));
    features.insert_or_assign("mask", nn::FeatureValue(masks[i]));
    providers.emplace_back(std::move(features));
  }
  return providers;
}

}  // namespace corvane
