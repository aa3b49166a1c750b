#pragma once
// Named feature values: what a model reads as input and returns as output.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"

namespace platform::nn {

// Implemented by callers that keep their inputs in their own structures (refilled in place
// between predictions, say). A model asks only for the features it declares and ignores others.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  // Every name the provider holds. Callers treat it as a set; the runtime's own outputs list
  // the names in the model's fixed output order.
  virtual std::vector<std::string> featureNames() const = 0;
  virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a list of named values, kept in insertion order. Setting a name that is
// already present replaces its value in place. Copies share the arrays (handles), not the list.
class DictionaryFeatureProvider final : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  DictionaryFeatureProvider(std::initializer_list<std::pair<std::string, FeatureValue>> features) {
    for (const auto& [name, value] : features) set(name, value);
  }
  explicit DictionaryFeatureProvider(std::vector<std::pair<std::string, FeatureValue>> features) {
    for (auto& [name, value] : features) set(std::move(name), std::move(value));
  }

  std::vector<std::string> featureNames() const override {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& entry : features_) names.push_back(entry.first);
    return names;
  }
  std::optional<FeatureValue> featureValue(const std::string& name) const override {
    for (const auto& entry : features_)
      if (entry.first == name) return entry.second;
    return std::nullopt;
  }
  // The array stored under `name`, or none when absent or not an array.
  std::optional<MultiArray> multiArray(const std::string& name) const {
    auto value = featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
  }

  void set(std::string name, FeatureValue value) {
    for (auto& entry : features_)
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    features_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, FeatureValue>>& features() const { return features_; }
  std::size_t size() const { return features_.size(); }

 private:
  std::vector<std::pair<std::string, FeatureValue>> features_;
};

}  // namespace platform::nn
