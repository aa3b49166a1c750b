#include "ParlanceCommon/Load/Configuration.hpp"

#include <cmath>
#include <limits>

#include "Platform/Json5/Json5.hpp"
#include "Platform/ModelHub/HubClient.hpp"

namespace parlance {

namespace {

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + path[i];
  return out;
}

std::vector<std::string> appended(std::vector<std::string> path, std::string key) {
  path.push_back(std::move(key));
  return path;
}

[[noreturn]] void typeMismatch(const std::vector<std::string>& path, const std::string& expected) {
  throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected " + expected);
}

}  // namespace

std::optional<int64_t> integerValue(const Json& j) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return j.get<int64_t>();
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

namespace {

std::optional<float> floatValue(const Json& j) {
  if (!j.is_number()) return std::nullopt;
  return j.get<float>();
}

const Json& required(const Json& object, const std::string& key, const std::vector<std::string>& path) {
  if (!object.is_object()) typeMismatch(path, "an object");
  auto it = object.find(key);
  if (it == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, appended(path, key), "No value for key '" + key + "'");
  if (it->is_null())
    throw DecodingError(DecodingError::Kind::valueNotFound, appended(path, key), "Null value for key '" + key + "'");
  return *it;
}

int64_t requiredInt(const Json& object, const std::string& key, const std::vector<std::string>& path) {
  const Json& v = required(object, key, path);
  auto i = integerValue(v);
  if (!i) typeMismatch(appended(path, key), "an integer");
  return *i;
}

// The quantization layers take 32-bit numbers: a larger one is an error here, never narrowed.
int requiredInt32(const Json& object, const std::string& key, const std::vector<std::string>& path) {
  const int64_t v = requiredInt(object, key, path);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw DecodingError(DecodingError::Kind::dataCorrupted, appended(path, key),
                        "The value " + std::to_string(v) + " does not fit a 32-bit integer");
  return static_cast<int>(v);
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description)
    : std::runtime_error(description + (codingPath.empty() ? "" : " at '" + joinPath(codingPath) + "'")),
      kind(kind),
      codingPath(std::move(codingPath)),
      description(std::move(description)) {}

std::string DecodingError::detail() const {
  const std::string path = joinPath(codingPath);
  switch (kind) {
    case Kind::typeMismatch: return "Type mismatch at '" + path + "'";
    case Kind::valueNotFound: return "Missing value at '" + path + "'";
    case Kind::keyNotFound: return "Missing field '" + path + "'";
    case Kind::dataCorrupted: return codingPath.empty() ? "Invalid JSON" : "Invalid data at '" + path + "'";
  }
  return description;
}

Json parseConfigurationText(std::string_view text) {
  try {
    return platform::json5::parse(text);
  } catch (const std::exception& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, e.what());
  }
}

// ---- ModelConfiguration

ModelConfiguration::ModelConfiguration(std::string id, std::string revision, std::optional<std::string> tokenizerId,
                                       std::optional<std::string> overrideTokenizer, std::string defaultPrompt,
                                       std::set<std::string> extraEOSTokens, std::optional<ToolCallFormat> toolCallFormat,
                                       std::function<std::string(std::string)>)
    : id(HubId{std::move(id), std::move(revision)}),
      tokenizerId(std::move(tokenizerId)),
      overrideTokenizer(std::move(overrideTokenizer)),
      defaultPrompt(std::move(defaultPrompt)),
      extraEOSTokens(std::move(extraEOSTokens)),
      toolCallFormat(toolCallFormat) {}

ModelConfiguration ModelConfiguration::directory(std::filesystem::path directory, std::optional<std::string> tokenizerId,
                                                 std::optional<std::string> overrideTokenizer, std::string defaultPrompt,
                                                 std::set<std::string> extraEOSTokens, std::set<int64_t> eosTokenIds,
                                                 std::optional<ToolCallFormat> toolCallFormat) {
  ModelConfiguration c;
  c.id = Directory{std::move(directory)};
  c.tokenizerId = std::move(tokenizerId);
  c.overrideTokenizer = std::move(overrideTokenizer);
  c.defaultPrompt = std::move(defaultPrompt);
  c.extraEOSTokens = std::move(extraEOSTokens);
  c.eosTokenIds = std::move(eosTokenIds);
  c.toolCallFormat = toolCallFormat;
  return c;
}

std::string ModelConfiguration::name() const {
  if (auto hub = std::get_if<HubId>(&id)) return hub->id;
  auto folder = std::get<Directory>(id).url.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path().filename().string() + "/" + folder.filename().string();
}

std::filesystem::path ModelConfiguration::modelDirectory(const platform::modelhub::HubClient& hub) const {
  if (auto d = std::get_if<Directory>(&id)) return d->url;
  return hub.localRepoLocation(std::get<HubId>(id).id);
}

GenerationConfiguration ModelConfiguration::generationConfiguration() const {
  GenerationConfiguration g;
  for (int64_t v : eosTokenIds)
    if (v >= INT32_MIN && v <= INT32_MAX) g.eosTokenIds.insert(static_cast<int>(v));
  g.extraEOSTokens = extraEOSTokens;
  g.toolCallFormat = toolCallFormat;
  return g;
}

// ---- StringOrNumber

StringOrNumber StringOrNumber::decode(const Json& j, const std::vector<std::string>& path) {
  if (auto i = integerValue(j); i && !j.is_number_float()) return Value{*i};
  if (j.is_number_float()) {
    if (auto i = integerValue(j)) return Value{*i};
    return Value{j.get<float>()};
  }
  if (j.is_array()) {
    std::vector<int64_t> ints;
    bool allInts = true;
    for (const auto& e : j) {
      auto i = integerValue(e);
      if (!i) { allInts = false; break; }
      ints.push_back(*i);
    }
    if (allInts) return Value{ints};
    std::vector<float> floats;
    for (const auto& e : j) {
      auto f = floatValue(e);
      if (!f) typeMismatch(path, "a string");
      floats.push_back(*f);
    }
    return Value{floats};
  }
  if (j.is_boolean()) return Value{j.get<bool>()};
  if (j.is_string()) return Value{j.get<std::string>()};
  typeMismatch(path, "a string");
}

Json StringOrNumber::encode() const {
  return std::visit([](const auto& v) { return Json(v); }, value);
}

std::optional<int64_t> StringOrNumber::asInt() const {
  if (auto v = std::get_if<int64_t>(&value)) return *v;
  if (auto v = std::get_if<std::vector<int64_t>>(&value); v && v->size() == 1) return (*v)[0];
  if (auto v = std::get_if<bool>(&value)) return *v ? 1 : 0;
  return std::nullopt;
}

std::optional<std::vector<int64_t>> StringOrNumber::asInts() const {
  if (auto v = std::get_if<int64_t>(&value)) return std::vector<int64_t>{*v};
  if (auto v = std::get_if<std::vector<int64_t>>(&value)) return *v;
  return std::nullopt;
}

std::optional<float> StringOrNumber::asFloat() const {
  if (auto v = std::get_if<int64_t>(&value)) return static_cast<float>(*v);
  if (auto v = std::get_if<float>(&value)) return *v;
  if (auto v = std::get_if<std::vector<int64_t>>(&value); v && v->size() == 1) return static_cast<float>((*v)[0]);
  if (auto v = std::get_if<std::vector<float>>(&value); v && v->size() == 1) return (*v)[0];
  if (auto v = std::get_if<bool>(&value)) return *v ? 1.0f : 0.0f;
  return std::nullopt;
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  if (auto v = std::get_if<int64_t>(&value)) return std::vector<float>{static_cast<float>(*v)};
  if (auto v = std::get_if<float>(&value)) return std::vector<float>{*v};
  if (auto v = std::get_if<std::vector<int64_t>>(&value)) return std::vector<float>(v->begin(), v->end());
  if (auto v = std::get_if<std::vector<float>>(&value)) return *v;
  if (auto v = std::get_if<bool>(&value)) return std::vector<float>{*v ? 1.0f : 0.0f};
  return std::nullopt;
}

bool StringOrNumber::operator==(const StringOrNumber& other) const { return value == other.value; }

// ---- IntOrIntArray, GenerationConfigFile

IntOrIntArray IntOrIntArray::decode(const Json& j, const std::vector<std::string>& path) {
  if (j.is_array()) {
    std::vector<int64_t> v;
    for (const auto& e : j) {
      auto i = integerValue(e);
      if (!i || !e.is_number_integer()) typeMismatch(path, "Int or [Int]");
      v.push_back(*i);
    }
    return v;
  }
  if (j.is_number_integer())
    if (auto i = integerValue(j)) return *i;
  throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected Int or [Int]");
}

Json IntOrIntArray::encode() const {
  if (values.size() == 1) return values[0];
  return Json(values);
}

GenerationConfigFile GenerationConfigFile::decode(const Json& j) {
  if (!j.is_object()) typeMismatch({}, "an object");
  GenerationConfigFile f;
  if (auto it = j.find("eos_token_id"); it != j.end() && !it->is_null()) f.eosTokenIds = IntOrIntArray::decode(*it, {"eos_token_id"});
  return f;
}

Json GenerationConfigFile::encode() const {
  Json j = Json::object();
  if (eosTokenIds) j["eos_token_id"] = eosTokenIds->encode();
  return j;
}

// ---- BaseConfiguration

std::string_view rawValue(mlx::QuantizationMode mode) { return mlx::toString(mode); }

BaseQuantization BaseQuantization::decode(const Json& j, const std::vector<std::string>& path) {
  BaseQuantization q;
  q.groupSize = requiredInt32(j, "group_size", path);
  q.bits = requiredInt32(j, "bits", path);
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) typeMismatch(appended(path, "mode"), "a string");
    const std::string text = it->get<std::string>();
    static const std::map<std::string, mlx::QuantizationMode> kModes = {{"affine", mlx::QuantizationMode::Affine},
                                                                        {"mxfp4", mlx::QuantizationMode::Mxfp4},
                                                                        {"mxfp8", mlx::QuantizationMode::Mxfp8},
                                                                        {"nvfp4", mlx::QuantizationMode::Nvfp4}};
    auto m = kModes.find(text);
    if (m == kModes.end())
      throw DecodingError(DecodingError::Kind::dataCorrupted, appended(path, "mode"), "Unknown quantization mode '" + text + "'");
    q.storedMode = m->second;
  }
  return q;
}

Json BaseQuantization::encode() const {
  Json j = {{"group_size", groupSize}, {"bits", bits}};
  if (storedMode) j["mode"] = std::string(rawValue(*storedMode));
  return j;
}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::PerLayerQuantization::quantizationFor(const std::string& layer) const {
  if (perLayerQuantization.empty()) return quantization;
  auto it = perLayerQuantization.find(layer);
  if (it == perLayerQuantization.end()) return quantization;
  if (std::holds_alternative<Skip>(it->second)) return std::nullopt;
  return std::get<Quantization>(it->second);
}

BaseConfiguration::QuantizationContainer BaseConfiguration::QuantizationContainer::decode(const Json& j,
                                                                                         const std::vector<std::string>& path) {
  QuantizationContainer c;
  c.quantization = Quantization::decode(j, path);
  c.perLayerQuantization.quantization = c.quantization;
  static const std::set<std::string> kIgnored = {"group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (kIgnored.count(it.key())) continue;
    if (it->is_boolean()) {
      if (!it->get<bool>()) c.perLayerQuantization.perLayerQuantization[it.key()] = Skip{};
      continue;
    }
    auto layerPath = appended(path, it.key());
    if (!it->is_object()) typeMismatch(layerPath, "a quantization object");
    c.perLayerQuantization.perLayerQuantization[it.key()] = Quantization::decode(*it, layerPath);
  }
  return c;
}

Json BaseConfiguration::QuantizationContainer::encode() const {
  Json j = quantization.encode();
  for (const auto& [key, option] : perLayerQuantization.perLayerQuantization) {
    if (std::holds_alternative<Skip>(option)) j[key] = false;
    else j[key] = std::get<Quantization>(option).encode();
  }
  return j;
}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

BaseConfiguration BaseConfiguration::decode(const Json& j) {
  BaseConfiguration c;
  const Json& type = required(j, "model_type", {});
  if (!type.is_string()) typeMismatch({"model_type"}, "a string");
  c.modelType = type.get<std::string>();
  if (auto it = j.find("quantization"); it != j.end() && !it->is_null())
    c.quantizationContainer = QuantizationContainer::decode(*it, {"quantization"});
  if (auto it = j.find("eos_token_id"); it != j.end() && !it->is_null())
    c.eosTokenIds = IntOrIntArray::decode(*it, {"eos_token_id"});
  return c;
}

Json BaseConfiguration::encode() const {
  Json j = {{"model_type", modelType}};
  if (quantizationContainer) j["quantization"] = quantizationContainer->encode();
  if (eosTokenIds) j["eos_token_id"] = eosTokenIds->encode();
  return j;
}

}  // namespace parlance
