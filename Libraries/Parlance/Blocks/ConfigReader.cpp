#include "Parlance/Blocks/ConfigReader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlance {

namespace {

using Kind = DecodingError::Kind;

[[noreturn]] void mismatch(const std::vector<std::string>& path, const std::string& expected) {
  throw DecodingError(Kind::typeMismatch, path, "Expected " + expected);
}

template <class T> T decodeValue(const Json& j, const std::vector<std::string>& path);

template <>
int64_t decodeValue<int64_t>(const Json& j, const std::vector<std::string>& path) {
  auto v = integerValue(j);
  if (!v) mismatch(path, "an integer");
  return *v;
}

template <>
int decodeValue<int>(const Json& j, const std::vector<std::string>& path) {
  int64_t v = decodeValue<int64_t>(j, path);
  if (v < INT32_MIN || v > INT32_MAX) mismatch(path, "a 32-bit integer");
  return static_cast<int>(v);
}

[[noreturn]] void corrupted(const std::vector<std::string>& path, const std::string& message) {
  throw DecodingError(Kind::dataCorrupted, path, message);
}

// NaN is no setting of any key: refused wherever a number is read, lists included.
template <>
float decodeValue<float>(const Json& j, const std::vector<std::string>& path) {
  if (!j.is_number()) mismatch(path, "a number");
  const double v = j.get<double>();
  if (std::isnan(v)) corrupted(path, "must be a number, not NaN");
  constexpr float largest = std::numeric_limits<float>::max(), infinity = std::numeric_limits<float>::infinity();
  if (std::fabs(v) > largest) return v > 0 ? infinity : -infinity;  // beyond float range (or written as Infinity)
  return static_cast<float>(v);
}

// Keys that mean the same in every architecture, wherever they stand (a "text_config" or a
// "rope_parameters" map included), and the values with which no forward pass can run.
enum class Rule { positive, nonNegative, nonZero };
std::optional<Rule> ruleOf(const std::string& key) {
  static const std::map<std::string, Rule> rules = {
      {"rope_theta", Rule::positive},          {"rope_local_base_freq", Rule::positive},
      {"swa_rope_theta", Rule::positive},      {"factor", Rule::positive},  // a rotary scaling factor
      {"rope_scaling", Rule::positive},        // as a bare number: the linear factor
      {"rms_norm_eps", Rule::nonNegative},     {"layer_norm_eps", Rule::nonNegative},
      {"norm_eps", Rule::nonNegative},         {"norm_epsilon", Rule::nonNegative},
      {"layer_norm_epsilon", Rule::nonNegative}, {"layernorm_epsilon", Rule::nonNegative},
      {"logits_scaling", Rule::nonZero},       // the logits are divided by it
  };
  auto it = rules.find(key);
  return it == rules.end() ? std::nullopt : std::optional<Rule>(it->second);
}

// A single number as a setting: finite (a multiplier, a base or an epsilon that is infinite only
// gives NaN logits) and within its key's rule.
void checkSetting(const std::vector<std::string>& path, double v) {
  if (!std::isfinite(v)) corrupted(path, "must be a finite number");
  const auto rule = ruleOf(path.back());
  if (rule == Rule::positive && !(v > 0)) corrupted(path, "must be a positive number");
  if (rule == Rule::nonNegative && v < 0) corrupted(path, "must not be negative");
  if (rule == Rule::nonZero && v == 0) corrupted(path, "must not be 0");
}

template <>
bool decodeValue<bool>(const Json& j, const std::vector<std::string>& path) {
  if (!j.is_boolean()) mismatch(path, "a Boolean");
  return j.get<bool>();
}

template <>
std::string decodeValue<std::string>(const Json& j, const std::vector<std::string>& path) {
  if (!j.is_string()) mismatch(path, "a string");
  return j.get<std::string>();
}

template <class T>
std::vector<T> decodeList(const Json& j, const std::vector<std::string>& path, const std::string& what) {
  if (!j.is_array()) mismatch(path, "a list of " + what);
  std::vector<T> out;
  for (size_t i = 0; i < j.size(); ++i) {
    auto p = path;
    p.push_back(std::to_string(i));
    out.push_back(decodeValue<T>(j[i], p));
  }
  return out;
}

template <>
std::vector<int64_t> decodeValue<std::vector<int64_t>>(const Json& j, const std::vector<std::string>& path) {
  return decodeList<int64_t>(j, path, "integers");
}

template <>
std::vector<float> decodeValue<std::vector<float>>(const Json& j, const std::vector<std::string>& path) {
  return decodeList<float>(j, path, "numbers");
}

template <>
std::vector<std::string> decodeValue<std::vector<std::string>>(const Json& j, const std::vector<std::string>& path) {
  return decodeList<std::string>(j, path, "strings");
}

template <>
RoPEScalingMap decodeValue<RoPEScalingMap>(const Json& j, const std::vector<std::string>& path) {
  if (!j.is_object()) mismatch(path, "an object");
  RoPEScalingMap out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto p = path;
    p.push_back(it.key());
    StringOrNumber value = StringOrNumber::decode(it.value(), p);
    if (const auto* f = std::get_if<float>(&value.value)) checkSetting(p, *f);
    if (const auto* i = std::get_if<int64_t>(&value.value)) checkSetting(p, static_cast<double>(*i));
    if (const auto* list = std::get_if<std::vector<float>>(&value.value))
      for (float f : *list)
        if (std::isnan(f)) corrupted(p, "must hold numbers, not NaN");
    out.emplace(it.key(), std::move(value));
  }
  return out;
}

}  // namespace

ConfigReader ConfigReader::parse(std::string_view text) {
  Json json = parseConfigurationText(text);
  if (!json.is_object()) mismatch({}, "an object");
  return ConfigReader(std::move(json));
}

ConfigReader::ConfigReader(Json object, std::vector<std::string> path) : json_(std::move(object)), path_(std::move(path)) {
  if (!json_.is_object()) mismatch(path_, "an object");
}

std::vector<std::string> ConfigReader::pathOf(const std::string& key) const {
  auto p = path_;
  p.push_back(key);
  return p;
}

bool ConfigReader::has(const std::string& key) const {
  auto it = json_.find(key);
  return it != json_.end() && !it->is_null();
}

const Json& ConfigReader::present(const std::string& key) const {
  auto it = json_.find(key);
  if (it == json_.end()) throw DecodingError(Kind::keyNotFound, pathOf(key), "No value for key '" + key + "'");
  if (it->is_null()) throw DecodingError(Kind::valueNotFound, pathOf(key), "Null value for key '" + key + "'");
  return *it;
}

template <class T>
T ConfigReader::get(const std::string& key) const {
  T value = decodeValue<T>(present(key), pathOf(key));
  if constexpr (std::is_same_v<T, float>) checkSetting(pathOf(key), value);
  return value;
}

float ConfigReader::bound(const std::string& key, float fallback) const {
  return has(key) ? decodeValue<float>(present(key), pathOf(key)) : fallback;
}

template <class T>
T ConfigReader::get(const std::string& key, T fallback) const {
  return has(key) ? get<T>(key) : std::move(fallback);
}

template <class T>
std::optional<T> ConfigReader::optional(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return get<T>(key);
}

ConfigReader ConfigReader::object(const std::string& key) const { return ConfigReader(present(key), pathOf(key)); }

void ConfigReader::invalid(const std::string& key, const std::string& message) const {
  throw DecodingError(Kind::dataCorrupted, pathOf(key), message);
}

int64_t ConfigReader::checkRange(const std::string& key, int64_t value, int64_t lo, int64_t hi) const {
  if (value < lo || value > hi)
    invalid(key, "The value " + std::to_string(value) + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
  return value;
}

void checkDecoderSizes(const ConfigReader& r, const DecoderSizes& s) {
  r.checkRange("hidden_size", s.hiddenSize, 1, kMaxWidth);
  r.checkRange("num_hidden_layers", s.layers, 0, kMaxLayers);
  r.checkRange("intermediate_size", s.intermediateSize, 1, kMaxWidth);
  r.checkRange("num_attention_heads", s.heads, 1, kMaxWidth);
  r.checkRange("num_key_value_heads", s.kvHeads, 1, s.heads);
  if (s.heads % s.kvHeads != 0) r.invalid("num_key_value_heads", "must divide num_attention_heads");
  r.checkRange("head_dim", s.headDim, 1, kMaxWidth);
  r.checkRange("vocab_size", s.vocabularySize, 1, kMaxVocabulary);
}

int64_t headDimOf(const ConfigReader& r, std::optional<int64_t> headDim, int64_t hiddenSize, int64_t heads) {
  if (headDim) return *headDim;
  if (heads == 0) r.invalid("num_attention_heads", "must not be 0 when head_dim is absent");
  return hiddenSize / heads;
}

int rotarySpan(const ConfigReader& r, float partialRotaryFactor, int64_t headDim) {
  // Checked before it becomes a count: a NaN factor, or a head width not yet checked, has no int.
  const double channels = static_cast<double>(partialRotaryFactor) * static_cast<double>(std::max<int64_t>(headDim, 0));
  const bool inRange = partialRotaryFactor >= 0.0f && partialRotaryFactor <= 1.0f && channels <= double(1 << 30);
  const int span = inRange ? static_cast<int>(partialRotaryFactor * static_cast<float>(headDim)) : 0;
  if (span < 2 || span % 2 != 0)
    r.invalid("partial_rotary_factor", "must turn an even number of channels from 2 to head_dim");
  return span;
}

#define PARLANCE_CONFIG_READER_TYPE(T)                                        \
  template T ConfigReader::get<T>(const std::string&) const;                  \
  template T ConfigReader::get<T>(const std::string&, T) const;               \
  template std::optional<T> ConfigReader::optional<T>(const std::string&) const;
PARLANCE_CONFIG_READER_TYPE(int64_t)
PARLANCE_CONFIG_READER_TYPE(int)
PARLANCE_CONFIG_READER_TYPE(float)
PARLANCE_CONFIG_READER_TYPE(bool)
PARLANCE_CONFIG_READER_TYPE(std::string)
PARLANCE_CONFIG_READER_TYPE(std::vector<int64_t>)
PARLANCE_CONFIG_READER_TYPE(std::vector<float>)
PARLANCE_CONFIG_READER_TYPE(std::vector<std::string>)
PARLANCE_CONFIG_READER_TYPE(RoPEScalingMap)
#undef PARLANCE_CONFIG_READER_TYPE

Json ConfigWriter::encodeValue(const RoPEScalingMap& map) {
  Json j = Json::object();
  for (const auto& [key, value] : map) j[key] = value.encode();
  return j;
}

}  // namespace parlance
