#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/KaldiFbank.hpp"
#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/PldaAdapter.hpp"
#include "Platform/NeuralRuntime/WeightedPoolingAdapter.hpp"

namespace platform::nn {
namespace {

using nlohmann::json;

// The "kaldiFbank" adapter: one input of samples (its last axis; the others are a batch) -> one
// output [batch, frames, melBins] of KaldiFbank features. Options: the fields of
// KaldiFbankOptions by name.
class KaldiFbankAdapter final : public ModelAdapter {
 public:
  explicit KaldiFbankAdapter(const AdapterContext& context) : fbank_(options(context)) {
    const auto& d = context.description;
    if (d.inputNames.size() != 1 || d.outputNames.size() != 1)
      context.fail(ModelErrc::kBadDescriptor, "a filter bank takes one input and gives one output");
    input_ = d.inputNames[0];
    output_ = d.outputNames[0];
    const auto& out = context.output(output_).multiArrayConstraint;
    if (out.dataType != MultiArrayDataType::float32 ||
        (!out.shape.empty() && (out.shape.size() != 3 || out.shape.back() != fbank_.options().melBins)))
      context.fail(ModelErrc::kBadDescriptor, "the filter-bank output must be float32 [batch, frames, melBins]");
  }

  Arrays predict(const Arrays& inputs) const override {
    const MultiArray& audio = inputs.at(input_);
    const int64_t samples = audio.shape().empty() ? 0 : audio.shape().back();
    const int64_t batch = samples > 0 ? audio.count() / samples : 0;
    const int64_t frames = fbank_.frameCount(samples);
    const int64_t bins = fbank_.options().melBins;
    MultiArray out({batch, frames, bins}, MultiArrayDataType::float32);
    const std::vector<float> x = audio.toFloatVector();
    for (int64_t b = 0; b < batch; ++b) {
      const auto features = fbank_.compute(x.data() + b * samples, samples);
      std::copy(features.begin(), features.end(), out.data<float>() + b * frames * bins);
    }
    return {{output_, out}};
  }

 private:
  static KaldiFbankOptions options(const AdapterContext& c) {
    KaldiFbankOptions o;
    auto integer = [&](const char* key, int fallback) {
      const double v = c.numberOption(key, fallback);
      if (v != static_cast<int>(v)) c.fail(ModelErrc::kBadDescriptor, std::string("\"") + key + "\" must be an integer");
      return static_cast<int>(v);
    };
    o.sampleRate = integer("sampleRate", o.sampleRate);
    o.melBins = integer("melBins", o.melBins);
    o.frameLength = integer("frameLength", o.frameLength);
    o.frameShift = integer("frameShift", o.frameShift);
    o.lowFrequency = c.numberOption("lowFrequency", o.lowFrequency);
    o.preemphasis = c.numberOption("preemphasis", o.preemphasis);
    o.scale = c.numberOption("scale", o.scale);
    o.subtractMean = c.flagOption("subtractMean", o.subtractMean);
    try {
      KaldiFbank check(o);
    } catch (const std::invalid_argument& e) {
      c.fail(ModelErrc::kBadDescriptor, e.what());
    }
    return o;
  }

  KaldiFbank fbank_;
  std::string input_, output_;
};

using Factory = std::function<std::shared_ptr<const ModelAdapter>(const AdapterContext&)>;

// Every adapter kind a descriptor may name.
const std::map<std::string, Factory>& factories() {
  static const std::map<std::string, Factory> table = {
      {"kaldiFbank", [](const AdapterContext& c) { return std::make_shared<KaldiFbankAdapter>(c); }},
      {"weightedStatsPooling", makeWeightedPoolingAdapter},
      {"pldaRho", makePldaAdapter},
  };
  return table;
}

const json& optionsObject(const AdapterContext& c, json& storage) {
  storage = json::parse(c.options, nullptr, false);
  if (!storage.is_object()) c.fail(ModelErrc::kBadDescriptor, "\"adapter\" must be an object");
  return storage;
}

}  // namespace

void AdapterContext::fail(ModelErrc code, const std::string& detail) const {
  throw ModelError(code, bundleName + ": " + detail);
}

const FeatureDescription& AdapterContext::input(const std::string& name) const {
  auto it = description.inputDescriptionsByName.find(name);
  if (it == description.inputDescriptionsByName.end()) fail(ModelErrc::kBadDescriptor, "no input \"" + name + "\"");
  return it->second;
}

const FeatureDescription& AdapterContext::output(const std::string& name) const {
  auto it = description.outputDescriptionsByName.find(name);
  if (it == description.outputDescriptionsByName.end()) fail(ModelErrc::kBadDescriptor, "no output \"" + name + "\"");
  return it->second;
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

namespace {

// The option `key` as a T, the fallback when absent; kBadDescriptor naming `kind` otherwise.
template <class T>
T option(const AdapterContext& c, const std::string& key, T fallback, bool (json::*is)() const, const char* kind) {
  json storage;
  const json& o = optionsObject(c, storage);
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!((*it).*is)()) c.fail(ModelErrc::kBadDescriptor, "the adapter's \"" + key + "\" must be " + kind);
  return it->get<T>();
}

}  // namespace

std::string AdapterContext::textOption(const std::string& key, const std::string& fallback) const {
  return option<std::string>(*this, key, fallback, &json::is_string, "a string");
}

double AdapterContext::numberOption(const std::string& key, double fallback) const {
  return option<double>(*this, key, fallback, &json::is_number, "a number");
}

bool AdapterContext::flagOption(const std::string& key, bool fallback) const {
  return option<bool>(*this, key, fallback, &json::is_boolean, "true or false");
}

namespace detail {

std::shared_ptr<const ModelAdapter> makeAdapter(const std::string& kind, const AdapterContext& context) {
  auto it = factories().find(kind);
  if (it == factories().end()) context.fail(ModelErrc::kBadDescriptor, "unknown adapter \"" + kind + "\"");
  return it->second(context);
}

}  // namespace detail
}  // namespace platform::nn
