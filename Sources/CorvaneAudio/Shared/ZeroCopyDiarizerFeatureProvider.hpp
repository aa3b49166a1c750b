#pragma once
// A feature provider over a map of feature values; it holds array handles and copies no data.
// It is not changed after it is made and may be read from any thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureProvider.hpp"

namespace corvane {

class ZeroCopyDiarizerFeatureProvider final : public platform::nn::FeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, platform::nn::FeatureValue> features)
      : features(std::move(features)) {}

  std::vector<std::string> featureNames() const override;
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;

  // `additionalFeatures` plus `source`'s `outputName` stored under `inputName` (replacing an
  // entry of that name); none when the source lacks `outputName`.
  static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
      const platform::nn::FeatureProvider& source, const std::string& outputName, const std::string& inputName,
      std::map<std::string, platform::nn::FeatureValue> additionalFeatures);
  // One provider per pair, as far as the shorter list goes, with "waveform" and "mask".
  static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
      const std::vector<platform::nn::MultiArray>& waveforms, const std::vector<platform::nn::MultiArray>& masks);

 private:
  std::map<std::string, platform::nn::FeatureValue> features;
};

}  // namespace corvane
