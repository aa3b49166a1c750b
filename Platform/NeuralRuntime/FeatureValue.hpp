#pragma once
// A model input or output value. Models read and write multi-arrays; the scalar kinds exist so
// that providers can carry other values without a side channel.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform::nn {

enum class FeatureType { multiArray, int64, float64, string };

class FeatureValue {
 public:
  FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit on purpose
  static FeatureValue fromInt64(int64_t value) { return FeatureValue(Storage(value)); }
  static FeatureValue fromDouble(double value) { return FeatureValue(Storage(value)); }
  static FeatureValue fromString(std::string value) { return FeatureValue(Storage(std::move(value))); }

  FeatureType type() const { return static_cast<FeatureType>(value_.index()); }
  // The array (a handle to the same array), or none for the scalar kinds.
  std::optional<MultiArray> multiArrayValue() const {
    if (const auto* a = std::get_if<MultiArray>(&value_)) return *a;
    return std::nullopt;
  }
  std::optional<int64_t> int64Value() const {
    if (const auto* v = std::get_if<int64_t>(&value_)) return *v;
    return std::nullopt;
  }
  std::optional<double> doubleValue() const {
    if (const auto* v = std::get_if<double>(&value_)) return *v;
    return std::nullopt;
  }
  std::optional<std::string> stringValue() const {
    if (const auto* v = std::get_if<std::string>(&value_)) return *v;
    return std::nullopt;
  }

 private:
  using Storage = std::variant<MultiArray, int64_t, double, std::string>;
  explicit FeatureValue(Storage value) : value_(std::move(value)) {}
  Storage value_;
};

}  // namespace platform::nn
