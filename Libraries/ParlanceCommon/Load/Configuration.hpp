#pragma once
// Model configurations and the values decoded from a model folder's JSON files: the common keys of
// "config.json" with their quantization records, the free-form values of "rope_scaling", and the
// end-of-sequence ids of "generation_config.json".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "MLX/Quantized.hpp"
#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/Tools/ToolCall.hpp"

namespace platform::modelhub {
class HubClient;
}

namespace parlance {

using Json = nlohmann::ordered_json;

// ---- decoding errors

// A structured-data decode that failed, with the path of keys (array positions as numbers) where.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
  DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);
  // The short form used in load errors: "Type mismatch at 'a.b'", "Missing field 'a.b'", ...
  std::string detail() const;

  Kind kind;
  std::vector<std::string> codingPath;
  std::string description;
};

// Parses JSON or JSON5 text; a syntax error is DecodingError(dataCorrupted) with an empty path.
Json parseConfigurationText(std::string_view text);
// A JSON number that is a whole number fitting a signed 64-bit integer ("4.0" counts), or none.
std::optional<int64_t> integerValue(const Json& j);

// ---- model configuration

class ModelConfiguration {
 public:
  struct HubId {
    std::string id;
    std::string revision;
    bool operator==(const HubId&) const = default;
  };
  struct Directory {
    std::filesystem::path url;
    bool operator==(const Directory&) const = default;
  };
  using Identifier = std::variant<HubId, Directory>;

  explicit ModelConfiguration(std::string id, std::string revision = "main", std::optional<std::string> tokenizerId = std::nullopt,
                              std::optional<std::string> overrideTokenizer = std::nullopt, std::string defaultPrompt = "hello",
                              std::set<std::string> extraEOSTokens = {},
                              std::optional<ToolCallFormat> toolCallFormat = std::nullopt,
                              std::function<std::string(std::string)> preparePrompt = nullptr);
  static ModelConfiguration directory(std::filesystem::path directory, std::optional<std::string> tokenizerId = std::nullopt,
                                      std::optional<std::string> overrideTokenizer = std::nullopt,
                                      std::string defaultPrompt = "hello", std::set<std::string> extraEOSTokens = {},
                                      std::set<int64_t> eosTokenIds = {},
                                      std::optional<ToolCallFormat> toolCallFormat = std::nullopt);

  // The hub id, or "<parent>/<folder>" of a folder.
  std::string name() const;
  // The folder that holds or would hold the files; for a hub id the client's folder of that id.
  // Throws the hub client's invalidRepository for an id that is not a plain "owner/name".
  std::filesystem::path modelDirectory(const platform::modelhub::HubClient& hub) const;
  // What the generation loop needs of it.
  GenerationConfiguration generationConfiguration() const;

  bool operator==(const ModelConfiguration&) const = default;

  Identifier id;
  std::optional<std::string> tokenizerId;
  std::optional<std::string> overrideTokenizer;
  std::string defaultPrompt = "hello";
  std::set<std::string> extraEOSTokens;
  std::set<int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;

 private:
  ModelConfiguration() = default;
};

// ---- configuration values

class StringOrNumber {
 public:
  using Value = std::variant<std::string, int64_t, float, std::vector<int64_t>, std::vector<float>, bool>;
  StringOrNumber(Value v) : value(std::move(v)) {}
  // Tries integer, float, integer list, float list, boolean, string, in that order.
  static StringOrNumber decode(const Json& json, const std::vector<std::string>& path = {});
  Json encode() const;

  std::optional<int64_t> asInt() const;
  std::optional<std::vector<int64_t>> asInts() const;
  std::optional<float> asFloat() const;
  std::optional<std::vector<float>> asFloats() const;
  bool operator==(const StringOrNumber& other) const;

  Value value;
};

struct IntOrIntArray {
  std::vector<int64_t> values;
  IntOrIntArray() = default;
  IntOrIntArray(std::vector<int64_t> v) : values(std::move(v)) {}
  IntOrIntArray(int64_t v) : values{v} {}
  // An integer or a list of integers; anything else is "Expected Int or [Int]".
  static IntOrIntArray decode(const Json& json, const std::vector<std::string>& path = {});
  Json encode() const;
  bool operator==(const IntOrIntArray&) const = default;
};

struct GenerationConfigFile {
  std::optional<IntOrIntArray> eosTokenIds;
  static GenerationConfigFile decode(const Json& json);
  Json encode() const;
};

// ---- base configuration

// At namespace scope rather than nested: a variant of a nested class with default member
// initializers cannot be default-constructed inside the enclosing class with clang.
struct BaseQuantization {
  int64_t groupSize = 0;
  int64_t bits = 0;
  std::optional<mlx::QuantizationMode> storedMode;

  BaseQuantization() = default;
  BaseQuantization(int64_t groupSize, int64_t bits, std::optional<mlx::QuantizationMode> mode = std::nullopt)
      : groupSize(groupSize), bits(bits), storedMode(mode) {}
  mlx::QuantizationMode mode() const { return storedMode.value_or(mlx::QuantizationMode::Affine); }
  std::tuple<int64_t, int64_t, mlx::QuantizationMode> asTuple() const { return {groupSize, bits, mode()}; }
  static BaseQuantization decode(const Json& json, const std::vector<std::string>& path);
  Json encode() const;
  bool operator==(const BaseQuantization&) const = default;
};
struct BaseQuantizationSkip {
  bool operator==(const BaseQuantizationSkip&) const = default;
};
struct BaseConfiguration {
  using Quantization = BaseQuantization;
  using Skip = BaseQuantizationSkip;
  using QuantizationOption = std::variant<Quantization, Skip>;

  struct PerLayerQuantization {
    std::optional<Quantization> quantization;
    std::map<std::string, QuantizationOption> perLayerQuantization;
    // The setting for the layer at this exact path, none when it stays unquantized.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;
  };
  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;
    static QuantizationContainer decode(const Json& json, const std::vector<std::string>& path);
    Json encode() const;
  };

  std::string modelType;
  std::optional<QuantizationContainer> quantizationContainer;
  std::optional<IntOrIntArray> eosTokenIds;

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;

  static BaseConfiguration decode(const Json& json);
  Json encode() const;
};

std::string_view rawValue(mlx::QuantizationMode mode);

}  // namespace parlance
