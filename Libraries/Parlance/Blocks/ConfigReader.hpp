#pragma once
// Reads an architecture's configuration record from the bytes of "config.json" (JSON or JSON5),
// the way every record of the model-type table decodes:
//   - a required key that is absent is DecodingError keyNotFound, one that is null valueNotFound;
//   - a value of the wrong JSON type is typeMismatch (integers may be written as 4.0, never 4.5);
//   - an optional key that is absent or null takes its default;
//   - a value the architecture cannot honour (a zero interval, an absurd size) is dataCorrupted on
//     that key, with a message saying why;
//   - numbers with which no forward pass can run are refused as they are read, as dataCorrupted on
//     their key: NaN anywhere (lists included); a single number that is infinite or beyond float
//     range (read an open bound with bound()); and, wherever they stand, a rotary base
//     ("rope_theta", "rope_local_base_freq", "swa_rope_theta") or rotary scaling ("factor", a bare
//     "rope_scaling") that is not positive, a norm epsilon ("rms_norm_eps", "layer_norm_eps",
//     "norm_eps", "norm_epsilon", "layer_norm_epsilon", "layernorm_epsilon") below 0, and a
//     "logits_scaling" of 0. The same holds for the numbers of a RoPEScalingMap.
// Keys the record does not read are ignored. The factory turns every DecodingError into
// configurationDecodingError naming the file and the model.
//
//   ConfigReader c = ConfigReader::parse(bytes);
//   int64_t hidden = c.get<int64_t>("hidden_size");             // required
//   float theta = c.get<float>("rope_theta", 10000.0f);         // with a default
//   auto headDim = c.optional<int64_t>("head_dim");             // none when absent
//   c.checkRange("num_hidden_layers", layers, 0, kMaxLayers);   // limits of untrusted sizes

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ParlanceCommon/Load/Configuration.hpp"

namespace parlance {

// Limits on sizes read from a downloaded configuration, far above any real model, so that a
// hostile file fails with a decoding error instead of building millions of modules.
inline constexpr int64_t kMaxLayers = 1024;
inline constexpr int64_t kMaxWidth = int64_t{1} << 20;       // hidden sizes, head counts and widths
inline constexpr int64_t kMaxVocabulary = int64_t{1} << 24;

using RoPEScalingMap = std::map<std::string, StringOrNumber>;

class ConfigReader {
 public:
  // The whole file; its top level must be an object.
  static ConfigReader parse(std::string_view text);
  explicit ConfigReader(Json object, std::vector<std::string> path = {});

  // Present and not null.
  bool has(const std::string& key) const;

  // Supported T: int64_t, int, float, bool, std::string, std::vector<int64_t>, std::vector<float>,
  // std::vector<std::string>, RoPEScalingMap.
  template <class T> T get(const std::string& key) const;
  template <class T> T get(const std::string& key, T fallback) const;
  template <class T> std::optional<T> optional(const std::string& key) const;
  // A float that may be +-Infinity, for a limit that can be open.
  float bound(const std::string& key, float fallback) const;

  // The nested object under `key` (required).
  ConfigReader object(const std::string& key) const;

  // dataCorrupted at `key` with `message`.
  [[noreturn]] void invalid(const std::string& key, const std::string& message) const;
  // `value` unless it lies outside [lo, hi], which is invalid(key, ...).
  int64_t checkRange(const std::string& key, int64_t value, int64_t lo, int64_t hi) const;

  const Json& json() const { return json_; }

 private:
  std::vector<std::string> pathOf(const std::string& key) const;
  // The value under `key`: keyNotFound when absent, valueNotFound when null.
  const Json& present(const std::string& key) const;
  Json json_;
  std::vector<std::string> path_;
};

// Writes a configuration record back to its keys, in the order they are added; an optional value
// only when present, a value with an encode() (a nested record) as that writes it, a
// "rope_scaling"-style map with each value in its own JSON form.
//
//   return ConfigWriter().add("hidden_size", hiddenSize).add("head_dim", headDim).json();
class ConfigWriter {
 public:
  template <class T>
  ConfigWriter& add(const std::string& key, const T& value) {
    json_[key] = encodeValue(value);
    return *this;
  }
  template <class T>
  ConfigWriter& add(const std::string& key, const std::optional<T>& value) {
    if (value) add(key, *value);
    return *this;
  }
  const Json& json() const { return json_; }

 private:
  static Json encodeValue(const RoPEScalingMap& map);
  static Json encodeValue(const Json& value) { return value; }
  template <class T>
  static Json encodeValue(const T& value) {
    if constexpr (requires { value.encode(); }) {
      return value.encode();
    } else {
      return Json(value);
    }
  }
  Json json_ = Json::object();
};

// The sizes a decoder with attention is built from, checked as decoding errors on their usual keys
// ("hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
// "num_key_value_heads", "head_dim", "vocab_size"): widths, heads and the head width 1 to
// kMaxWidth, layers 0 to kMaxLayers, vocabulary 1 to kMaxVocabulary, and key-value heads that
// divide the query heads.
struct DecoderSizes {
  int64_t hiddenSize = 0, layers = 0, intermediateSize = 0, heads = 0, kvHeads = 0, headDim = 0, vocabularySize = 0;
};
void checkDecoderSizes(const ConfigReader& r, const DecoderSizes& sizes);

// "head_dim" when given, else hidden_size / num_attention_heads (truncated); a zero head count
// without "head_dim" is invalid.
int64_t headDimOf(const ConfigReader& r, std::optional<int64_t> headDim, int64_t hiddenSize, int64_t heads);

// The channels of each head that a partial rotation turns: "partial_rotary_factor" x the head
// width in float32, truncated. A factor outside [0, 1], or one that leaves a span the rotation
// cannot turn (0 or odd), is invalid at "partial_rotary_factor": the model is refused at load
// rather than failing every forward pass.
int rotarySpan(const ConfigReader& r, float partialRotaryFactor, int64_t headDim);

}  // namespace parlance
