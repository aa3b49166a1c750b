#include "Platform/NeuralRuntime/BundleDescriptor.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn {

bool FeatureDescription::allowsShape(const std::vector<int64_t>& shape) const {
  const auto& c = multiArrayConstraint;
  switch (c.shapeConstraint.type) {
    case ShapeConstraintType::enumerated:
      for (const auto& s : c.shapeConstraint.enumeratedShapes)
        if (s == shape) return true;
      return false;
    case ShapeConstraintType::range: {
      const auto& ranges = c.shapeConstraint.sizeRangeForDimension;
      if (ranges.size() != shape.size()) return false;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < ranges[i].lowerBound) return false;
        if (ranges[i].upperBound >= 0 && shape[i] > ranges[i].upperBound) return false;
      }
      return true;
    }
    case ShapeConstraintType::unspecified:
      return c.shape == shape;
  }
  return false;
}

namespace {

using nlohmann::json;

// Descriptors come with downloaded models: bound what they may declare.
constexpr std::size_t kMaxRank = 16;
// Warm-ups and states allocate declared shapes as they stand: 2^28 elements is 1 GiB of float32.
constexpr int64_t kMaxElements = int64_t{1} << 28;
constexpr std::size_t kMaxShapes = 4096;

class Reader {
 public:
  explicit Reader(std::string bundle) : bundle_(std::move(bundle)) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw ModelError(ModelErrc::kBadDescriptor, bundle_ + ": " + what);
  }

  std::string text(const json& object, const char* key, const std::string& where, bool required) const {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) fail(where + " has no \"" + key + "\"");
      return {};
    }
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
      fail(where + ": \"" + key + "\" must be a non-empty string");
    return it->get<std::string>();
  }

  std::vector<int64_t> shape(const json& value, const std::string& where) const {
    if (!value.is_array()) fail(where + " must be an array of sizes");
    if (value.size() > kMaxRank) fail(where + " has more than " + std::to_string(kMaxRank) + " dimensions");
    std::vector<int64_t> out;
    for (const auto& d : value) {
      if (!d.is_number_integer() || d.get<int64_t>() < 1) fail(where + " holds a size that is not a positive integer");
      out.push_back(d.get<int64_t>());
    }
    int64_t count = 0;
    if (!detail::checkedCount(out, kMaxElements, count))
      fail(where + " has more than " + std::to_string(kMaxElements) + " elements");
    return out;
  }

  MultiArrayDataType dataType(const json& object, const std::string& where) const {
    const std::string name = text(object, "dataType", where, true);
    for (auto t : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64,
                   MultiArrayDataType::int32})
      if (dataTypeName(t) == name) return t;
    fail(where + ": unknown dataType \"" + name + "\"");
  }

  FeatureDescription feature(const json& object, const std::string& kind, bool isOutput, bool isState) const {
    if (!object.is_object()) fail("every entry of \"" + kind + "\" must be an object");
    FeatureDescription f;
    f.name = text(object, "name", kind + " entry", true);
    const std::string where = kind + " \"" + f.name + "\"";
    f.multiArrayConstraint.dataType = dataType(object, where);
    f.graphName = text(object, "graphName", where, false);
    if (f.graphName.empty()) f.graphName = f.name;
    if (isState) {
      f.graphOutputName = text(object, "graphOutputName", where, false);
      if (f.graphOutputName.empty()) f.graphOutputName = f.graphName + "_out";
    }
    auto& c = f.multiArrayConstraint;
    if (auto it = object.find("shape"); it != object.end()) {
      c.shape = shape(*it, where + " shape");
    } else if (!isOutput) {
      fail(where + " has no \"shape\"");
    }
    if (auto it = object.find("optional"); it != object.end()) {
      if (!it->is_boolean() || isOutput || isState) fail(where + ": \"optional\" is a flag of inputs only");
      f.isOptional = it->get<bool>();
    }
    if (auto it = object.find("absentValue"); it != object.end()) {
      if (!it->is_number() || isOutput || isState || f.isOptional)
        fail(where + ": \"absentValue\" is a number, for inputs that are not optional");
      f.absentValue = it->get<double>();
    }
    const bool hasEnumerated = object.contains("enumeratedShapes");
    const bool hasRanges = object.contains("sizeRanges");
    if ((hasEnumerated || hasRanges) && (isOutput || isState)) fail(where + ": only inputs take shape constraints");
    if (hasEnumerated && hasRanges) fail(where + " gives both enumeratedShapes and sizeRanges");
    if (hasEnumerated) {
      const json& list = object.at("enumeratedShapes");
      if (!list.is_array() || list.empty() || list.size() > kMaxShapes)
        fail(where + ": \"enumeratedShapes\" must be a non-empty array of shapes");
      c.shapeConstraint.type = ShapeConstraintType::enumerated;
      for (const auto& s : list) c.shapeConstraint.enumeratedShapes.push_back(shape(s, where + " enumerated shape"));
    }
    if (hasRanges) {
      const json& list = object.at("sizeRanges");
      if (!list.is_array() || list.size() != c.shape.size())
        fail(where + ": \"sizeRanges\" needs one [lower, upper] pair per dimension");
      c.shapeConstraint.type = ShapeConstraintType::range;
      for (const auto& r : list) {
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
          fail(where + ": a size range must be [lower, upper]");
        SizeRange range{r[0].get<int64_t>(), r[1].get<int64_t>()};
        if (range.lowerBound < 1 || (range.upperBound != -1 && range.upperBound < range.lowerBound))
          fail(where + ": size range [" + std::to_string(range.lowerBound) + ", " + std::to_string(range.upperBound) +
               "] is empty or not positive");
        c.shapeConstraint.sizeRangeForDimension.push_back(range);
      }
    }
    if (!isOutput && !f.allowsShape(c.shape)) fail(where + ": the default shape is outside its own constraint");
    return f;
  }

  void features(const json& root, const char* key, bool isOutput, bool isState, std::vector<std::string>& names,
                std::map<std::string, FeatureDescription>& byName) const {
    auto it = root.find(key);
    if (it == root.end()) return;
    if (!it->is_array()) fail(std::string("\"") + key + "\" must be an array");
    for (const auto& entry : *it) {
      FeatureDescription f = feature(entry, key, isOutput, isState);
      if (byName.count(f.name)) fail(std::string(key) + " declare \"" + f.name + "\" twice");
      names.push_back(f.name);
      byName.emplace(f.name, std::move(f));
    }
  }

 private:
  std::string bundle_;
};

}  // namespace

BundleDescriptor parseBundleDescriptor(std::string_view text, const std::string& bundleName) {
  Reader reader(bundleName);
  json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded())
    reader.fail(std::string(kDescriptorFileName) + " is not JSON (a bundle compiled for another platform?)");
  if (!root.is_object()) reader.fail(std::string(kDescriptorFileName) + " is not a JSON object");
  if (auto it = root.find("format"); it == root.end() || !it->is_string() || *it != kDescriptorFormat)
    reader.fail(std::string("\"format\" is not \"") + kDescriptorFormat + "\"");
  if (auto it = root.find("version"); it != root.end() && !(it->is_number_integer() && it->get<int64_t>() == 1))
    reader.fail("unsupported \"version\"");

  BundleDescriptor out;
  if (root.contains("graph")) {
    out.graphFileName = reader.text(root, "graph", "the descriptor", true);
    // The graph lives inside the bundle: refuse anything that could name another place.
    const std::filesystem::path graph(out.graphFileName);
    if (out.graphFileName.find('/') != std::string::npos || out.graphFileName.find('\0') != std::string::npos ||
        graph == "." || graph == "..")
      reader.fail("\"graph\" must be a file name inside the bundle");
  }
  auto& d = out.description;
  reader.features(root, "inputs", false, false, d.inputNames, d.inputDescriptionsByName);
  reader.features(root, "outputs", true, false, d.outputNames, d.outputDescriptionsByName);
  reader.features(root, "states", false, true, d.stateNames, d.stateDescriptionsByName);
  // Graph names must not collide: each feeds or fetches exactly one graph tensor.
  std::set<std::string> graphInputs;
  std::set<std::string> graphOutputs;
  for (const auto& [name, f] : d.inputDescriptionsByName)
    if (!graphInputs.insert(f.graphName).second) reader.fail("two inputs use the graph name \"" + f.graphName + "\"");
  for (const auto& [name, f] : d.stateDescriptionsByName) {
    if (d.inputDescriptionsByName.count(name)) reader.fail("\"" + name + "\" is both an input and a state");
    if (!graphInputs.insert(f.graphName).second) reader.fail("two inputs use the graph name \"" + f.graphName + "\"");
    if (!graphOutputs.insert(f.graphOutputName).second)
      reader.fail("two outputs use the graph name \"" + f.graphOutputName + "\"");
  }
  for (const auto& [name, f] : d.outputDescriptionsByName)
    if (!graphOutputs.insert(f.graphName).second) reader.fail("two outputs use the graph name \"" + f.graphName + "\"");
  if (auto it = root.find("metadata"); it != root.end()) {
    if (!it->is_object()) reader.fail("\"metadata\" must be an object of strings");
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) reader.fail("\"metadata\" must be an object of strings");
      d.metadata[key] = value.get<std::string>();
    }
  }
  if (auto it = root.find("adapter"); it != root.end()) {
    if (!it->is_object()) reader.fail("\"adapter\" must be an object");
    out.adapter = AdapterDescriptor{reader.text(*it, "kind", "\"adapter\"", true), it->dump()};
    if (!root.contains("graph")) out.graphFileName.clear();  // an adapter may need no graph
  }
  return out;
}

BundleDescriptor readBundleDescriptor(const std::filesystem::path& bundle) {
  const std::string name = bundle.filename().empty() ? bundle.parent_path().filename().string() : bundle.filename().string();
  std::error_code ec;
  if (!std::filesystem::is_directory(bundle, ec)) throw ModelError(ModelErrc::kBundleMissing, bundle.string());
  const auto file = bundle / kDescriptorFileName;
  if (!std::filesystem::is_regular_file(file, ec))
    throw ModelError(ModelErrc::kBadDescriptor, name + ": no " + kDescriptorFileName);
  // Descriptors are small; a huge file is not ours.
  constexpr std::uintmax_t kMaxBytes = 16u << 20;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxBytes) throw ModelError(ModelErrc::kBadDescriptor, name + ": " + kDescriptorFileName + " is too large");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw ModelError(ModelErrc::kBadDescriptor, name + ": cannot read " + kDescriptorFileName);
  return parseBundleDescriptor(text.str(), name);
}

}  // namespace platform::nn
