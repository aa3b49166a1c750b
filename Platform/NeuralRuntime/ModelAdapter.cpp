#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {
namespace {

using nlohmann::json;

// The option `key`, or null when absent; kBadDescriptor when `is` refuses it.
const json* option(const AdapterContext& c, json& storage, const std::string& key, bool (json::*is)() const,
                   const std::string& kind) {
  storage = json::parse(c.adapter.options, nullptr, false);
  if (!storage.is_object()) c.fail(ModelErrc::kBadDescriptor, "\"adapter\" must be an object");
  auto it = storage.find(key);
  if (it == storage.end()) return nullptr;
  if (!((*it).*is)()) c.fail(ModelErrc::kBadDescriptor, "the adapter's \"" + key + "\" must be " + kind);
  return &*it;
}

struct KindTable {
  std::mutex mutex;
  std::map<std::string, AdapterFactory> factories;
};

KindTable& kindTable() {
  static KindTable table;
  return table;
}

}  // namespace

void registerAdapterKind(const std::string& kind, AdapterFactory factory) {
  KindTable& table = kindTable();
  std::lock_guard lock(table.mutex);
  table.factories[kind] = factory;
}

std::vector<std::string> adapterKinds() {
  KindTable& table = kindTable();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> kinds;
  for (const auto& entry : table.factories) kinds.push_back(entry.first);
  return kinds;
}

std::unique_ptr<const ModelAdapter> makeAdapter(const AdapterContext& context) {
  AdapterFactory factory = nullptr;
  {
    KindTable& table = kindTable();
    std::lock_guard lock(table.mutex);
    const auto it = table.factories.find(context.adapter.kind);
    if (it != table.factories.end()) factory = it->second;
  }
  if (!factory) context.fail(ModelErrc::kBadDescriptor, "unknown adapter \"" + context.adapter.kind + "\"");
  return factory(context);
}

void AdapterContext::fail(ModelErrc code, const std::string& detail) const {
  throw ModelError(code, bundleName + ": " + detail);
}

void AdapterContext::requireNoDeclaredFeatures() const {
  const std::pair<const char*, bool> lists[] = {{"inputs", !declared.inputNames.empty()},
                                                {"outputs", !declared.outputNames.empty()},
                                                {"states", !declared.stateNames.empty()}};
  for (const auto& [key, listed] : lists)
    if (listed) fail(ModelErrc::kBadDescriptor, "the adapter \"" + adapter.kind + "\" declares its own features: no \"" + key + "\"");
}

const FeatureDescription& AdapterContext::input(const std::string& name) const {
  auto it = declared.inputDescriptionsByName.find(name);
  if (it == declared.inputDescriptionsByName.end()) fail(ModelErrc::kBadDescriptor, "no input \"" + name + "\"");
  return it->second;
}

const FeatureDescription& AdapterContext::output(const std::string& name) const {
  auto it = declared.outputDescriptionsByName.find(name);
  if (it == declared.outputDescriptionsByName.end()) fail(ModelErrc::kBadDescriptor, "no output \"" + name + "\"");
  return it->second;
}

std::filesystem::path AdapterContext::graph() const {
  if (graphFileName.empty()) fail(ModelErrc::kBadDescriptor, "the adapter needs a \"graph\"");
  const auto path = bundle / graphFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) fail(ModelErrc::kGraphMissing, "no " + graphFileName);
  return path;
}

std::unique_ptr<Ort::Session> AdapterContext::openGraph(bool stepwise) const {
  return openSession(*env, graph(), configuration, bundleName, stepwise);
}

std::string AdapterContext::readGraph(std::uintmax_t maxBytes) const {
  graph();
  return readFile(graphFileName, maxBytes);
}

std::string AdapterContext::readFile(const std::string& fileName, std::uintmax_t maxBytes) const {
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == "..")
    fail(ModelErrc::kBadDescriptor, "\"" + fileName + "\" is not a file name inside the bundle");
  const auto path = bundle / fileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) fail(ModelErrc::kGraphMissing, "no " + fileName);
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > maxBytes) fail(ModelErrc::kBadDescriptor, fileName + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) fail(ModelErrc::kGraphMissing, "cannot read " + fileName);
  return bytes;
}

std::string AdapterContext::textOption(const std::string& key, const std::string& fallback) const {
  json storage;
  const json* value = option(*this, storage, key, &json::is_string, "a string");
  return value ? value->get<std::string>() : fallback;
}

double AdapterContext::numberOption(const std::string& key, double fallback) const {
  json storage;
  const json* value = option(*this, storage, key, &json::is_number, "a number");
  return value ? value->get<double>() : fallback;
}

bool AdapterContext::flagOption(const std::string& key, bool fallback) const {
  json storage;
  const json* value = option(*this, storage, key, &json::is_boolean, "true or false");
  return value ? value->get<bool>() : fallback;
}

int64_t AdapterContext::integerOption(const std::string& key, std::optional<int64_t> fallback, int64_t min,
                                      int64_t max) const {
  const std::string range = "an integer between " + std::to_string(min) + " and " + std::to_string(max);
  json storage;
  const json* value = option(*this, storage, key, &json::is_number, range);
  if (!value) {
    if (!fallback) fail(ModelErrc::kBadDescriptor, "the adapter needs \"" + key + "\", " + range);
    return *fallback;
  }
  // Compared as doubles first: a cast of one outside int64's range is undefined.
  const double number = value->get<double>();
  if (!(number >= static_cast<double>(min) && number <= static_cast<double>(max)) ||
      number != static_cast<double>(static_cast<int64_t>(number)))
    fail(ModelErrc::kBadDescriptor, "the adapter's \"" + key + "\" must be " + range);
  return static_cast<int64_t>(number);
}

std::vector<std::array<int64_t, 2>> AdapterContext::integerPairsOption(const std::string& key, int64_t limit,
                                                                       std::size_t maxPairs) const {
  json storage;
  const json* value = option(*this, storage, key, &json::is_array, "an array");
  std::vector<std::array<int64_t, 2>> out;
  if (!value) return out;
  auto refuse = [&] {
    fail(ModelErrc::kBadDescriptor, "the adapter's \"" + key + "\" must be at most " + std::to_string(maxPairs) +
                                        " pairs of integers, each below " + std::to_string(limit));
  };
  if (value->size() > maxPairs) refuse();
  for (const auto& pair : *value) {
    if (!pair.is_array() || pair.size() != 2) refuse();
    std::array<int64_t, 2> entry{};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!pair[i].is_number_integer()) refuse();
      // Unsigned JSON numbers above int64's range would wrap: read them as unsigned first.
      if (pair[i].is_number_unsigned() ? pair[i].get<uint64_t>() >= static_cast<uint64_t>(limit)
                                       : (pair[i].get<int64_t>() < 0 || pair[i].get<int64_t>() >= limit))
        refuse();
      entry[i] = pair[i].get<int64_t>();
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<MultiArray> ModelAdapter::predict(const Arrays&, AdapterState&) const {
  throw ModelError(ModelErrc::kBadInput, "this model keeps no state: predict without one");
}

void declareFeature(ModelDescription& description, bool isInput, const std::string& name, MultiArrayDataType type,
                    std::vector<int64_t> shape, std::vector<SizeRange> ranges) {
  FeatureDescription f;
  f.name = name;
  f.graphName = name;
  f.multiArrayConstraint.dataType = type;
  f.multiArrayConstraint.shape = std::move(shape);
  if (!ranges.empty()) {
    f.multiArrayConstraint.shapeConstraint.type = ShapeConstraintType::range;
    f.multiArrayConstraint.shapeConstraint.sizeRangeForDimension = std::move(ranges);
  }
  (isInput ? description.inputNames : description.outputNames).push_back(name);
  (isInput ? description.inputDescriptionsByName : description.outputDescriptionsByName).emplace(name, std::move(f));
}

}  // namespace platform::nn::detail
