#pragma once
// The runtime's typed JSON tree. Untyped values (what parsers gather) are nlohmann JSON values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlance {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;
  using Storage = std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object>;

  JSONValue() : value_(nullptr) {}
  JSONValue(std::nullptr_t) : value_(nullptr) {}
  JSONValue(bool v) : value_(v) {}
  JSONValue(int64_t v) : value_(v) {}
  JSONValue(int v) : value_(static_cast<int64_t>(v)) {}
  JSONValue(double v) : value_(v) {}
  JSONValue(std::string v) : value_(std::move(v)) {}
  JSONValue(const char* v) : value_(std::string(v)) {}
  JSONValue(Array v) : value_(std::move(v)) {}
  JSONValue(Object v) : value_(std::move(v)) {}

  const Storage& value() const { return value_; }
  // Doubles compare as numbers: NaN differs from itself, +0.0 equals -0.0; int 1 never equals 1.0.
  bool operator==(const JSONValue&) const = default;
  // Consistent with ==: the case's tag combined with the payload, +0.0 and -0.0 alike, an
  // object's members combined without regard to their order.
  size_t hash() const;
  // An object's hash from its members alone (ToolCall's arguments are one).
  static size_t hash(const Object& members);

  // From an untyped value; never fails.
  static JSONValue from(const nlohmann::ordered_json& any);
  nlohmann::ordered_json anyValue() const;
  // The schema describing this value's type.
  nlohmann::ordered_json asSchema() const;

 private:
  Storage value_;
};

// The reader preset of configuration decoding: JSON5 (comments, trailing commas, NaN, ...).
nlohmann::ordered_json json5(std::string_view text);

}  // namespace parlance

template <>
struct std::hash<parlance::JSONValue> {
  size_t operator()(const parlance::JSONValue& v) const noexcept { return v.hash(); }
};
