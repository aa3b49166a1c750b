#include "Platform/NeuralRuntime/Model.hpp"

#include <cstdlib>
#include <set>

#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn {

namespace {

using detail::ElementKind;
using detail::shapeText;

// Graph outputs are untrusted too: bound what we accept from them.
constexpr int64_t kMaxOutputElements = int64_t{1} << 40;

bool kindFromOnnx(ONNXTensorElementDataType type, ElementKind& kind) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: kind = ElementKind::float16; return true;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: kind = ElementKind::float32; return true;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: kind = ElementKind::float64; return true;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: kind = ElementKind::int32; return true;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: kind = ElementKind::int64; return true;
    default: return false;
  }
}

ONNXTensorElementDataType onnxFromKind(ElementKind kind) {
  switch (kind) {
    case ElementKind::float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case ElementKind::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ElementKind::float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case ElementKind::int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ElementKind::int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

struct GraphTensor {
  ElementKind kind = ElementKind::float32;
  std::vector<int64_t> dims;  // -1 (or other negatives) for dynamic sizes
};

// Dense scratch memory for an input that must be packed or converted.
struct Scratch {
  std::vector<int64_t> words;  // 8-byte aligned
  void* data() { return words.data(); }
};

}  // namespace

struct Model::Impl : std::enable_shared_from_this<Model::Impl> {
  std::shared_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> session;                // null when an adapter computes the outputs
  std::unique_ptr<const detail::ModelAdapter> adapter;  // after env: its sessions go first
  bool adapterKeepsState = false;                       // predictions need a state of the adapter's
  std::filesystem::path bundle;
  std::string bundleName;
  ModelConfiguration configuration;
  ModelDescription description;
  std::map<std::string, GraphTensor> graphInputs;   // by graph name
  std::map<std::string, GraphTensor> graphOutputs;  // by graph name

  [[noreturn]] void fail(ModelErrc code, const std::string& detail) const {
    throw ModelError(code, bundleName + ": " + detail);
  }

  DictionaryFeatureProvider run(const FeatureProvider& input, ModelState* state, const PredictionOptions& options) const;
  // A graph output that passes an input through comes back pointing into the input's memory, and
  // two outputs may share one buffer. `taken` holds the byte ranges of the inputs fed and of the
  // outputs adopted so far; an output overlapping one of them is copied instead of adopted.
  using Range = std::pair<const char*, const char*>;
  MultiArray adoptOutput(Ort::Value& value, const std::string& what, MultiArrayDataType type,
                         std::vector<Range>& taken) const;
};

namespace {

// Required inputs (or outputs). Inputs also include initializers a caller may override: those
// are what a declared optional input maps to. Types we cannot feed or read get dims {-2}.
std::map<std::string, GraphTensor> graphTensors(Ort::Session& session, bool inputs, std::set<std::string>* defaulted) {
  std::map<std::string, GraphTensor> out;
  for (const auto& info : detail::graphTensorInfo(session, inputs)) {
    GraphTensor t;
    if (info.isTensor && kindFromOnnx(info.element, t.kind)) t.dims = info.dims;
    else t.dims = {-2};
    out.emplace(info.name, std::move(t));
    if (info.overridable && defaulted) defaulted->insert(info.name);
  }
  return out;
}

}  // namespace

Model Model::load(const std::filesystem::path& bundle, const ModelConfiguration& configuration) {
  const std::string name =
      bundle.filename().empty() ? bundle.parent_path().filename().string() : bundle.filename().string();
  return loadBundle(readBundleDescriptor(bundle), bundle, name, configuration);
}

Model loadBundle(BundleDescriptor descriptor, const std::filesystem::path& bundle, const std::string& name,
                 const ModelConfiguration& configuration) {
  auto impl = std::make_shared<Model::Impl>();
  impl->bundle = bundle;
  impl->bundleName = name;
  impl->configuration = configuration;
  impl->description = std::move(descriptor.description);
  if (descriptor.adapter) {
    // The adapter reads its files itself and declares the features the callers see.
    if (!impl->description.stateNames.empty())
      impl->fail(ModelErrc::kBadDescriptor, "an adapter bundle cannot declare states");
    impl->env = detail::sharedEnv();
    const detail::AdapterContext context{bundle,        impl->bundleName,           descriptor.graphFileName,
                                         *descriptor.adapter, std::move(impl->description), configuration,
                                         impl->env};
    impl->adapter = detail::makeAdapter(context);
    impl->adapterKeepsState = impl->adapter->makeState() != nullptr;
    impl->description = impl->adapter->description();
    return Model(std::move(impl));
  }
  const auto graphPath = bundle / descriptor.graphFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(graphPath, ec))
    throw ModelError(ModelErrc::kGraphMissing, impl->bundleName + ": no " + descriptor.graphFileName);
  return Model::open(std::move(impl), graphPath, nullptr);
}

Model loadGraphFromBytes(const std::string& bytes, const std::filesystem::path& folder, const std::string& name,
                         ModelDescription description, const ModelConfiguration& configuration) {
  auto impl = std::make_shared<Model::Impl>();
  impl->bundle = folder;
  impl->bundleName = name;
  impl->configuration = configuration;
  impl->description = std::move(description);
  return Model::open(std::move(impl), {}, &bytes);
}

Model loadGraphFile(const std::filesystem::path& graph, const std::string& name, ModelDescription description,
                    const ModelConfiguration& configuration) {
  auto impl = std::make_shared<Model::Impl>();
  impl->bundle = graph.parent_path();
  impl->bundleName = name;
  impl->configuration = configuration;
  impl->description = std::move(description);
  return Model::open(std::move(impl), graph, nullptr);
}

Model Model::open(std::shared_ptr<Impl> impl, const std::filesystem::path& graphPath, const std::string* bytes) {
  impl->env = detail::sharedEnv();
  impl->session = bytes ? detail::openSession(*impl->env, *bytes, impl->bundle, impl->configuration, impl->bundleName)
                        : detail::openSession(*impl->env, graphPath, impl->configuration, impl->bundleName);
  std::set<std::string> defaulted;  // graph inputs with a default value
  try {
    impl->graphInputs = graphTensors(*impl->session, true, &defaulted);
    impl->graphOutputs = graphTensors(*impl->session, false, nullptr);
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelErrc::kSessionFailed, impl->bundleName + ": " + e.what());
  }

  // Check the descriptor against the graph once, so predictions fail only on caller input and the
  // declared shapes (which callers size their buffers from) are the graph's.
  const auto& d = impl->description;
  auto checkTensor = [&](const FeatureDescription& f, const std::string& graphName, bool isInput) {
    const auto& tensors = isInput ? impl->graphInputs : impl->graphOutputs;
    const std::string what = (isInput ? "input \"" : "output \"") + f.name + "\"";
    auto it = tensors.find(graphName);
    if (it == tensors.end())
      impl->fail(ModelErrc::kGraphMismatch, what + ": the graph has no " + (isInput ? "input" : "output") + " \"" +
                                                graphName + "\"");
    const GraphTensor& t = it->second;
    if (t.dims == std::vector<int64_t>{-2})
      impl->fail(ModelErrc::kGraphMismatch, what + ": the graph tensor \"" + graphName + "\" has an unsupported type");
    if (detail::isFloating(t.kind) != detail::isFloating(detail::kindOf(f.multiArrayConstraint.dataType)))
      impl->fail(ModelErrc::kGraphMismatch, what + " is " + std::string(dataTypeName(f.multiArrayConstraint.dataType)) +
                                                " but the graph's \"" + graphName + "\" is not of that family");
    const auto& shape = f.multiArrayConstraint.shape;
    if (shape.empty()) return;
    bool fits = shape.size() == t.dims.size();
    for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = t.dims[i] < 0 || t.dims[i] == shape[i];
    if (!fits)
      impl->fail(ModelErrc::kGraphMismatch,
                 what + " has shape " + shapeText(shape) + " but the graph's \"" + graphName + "\" is " + shapeText(t.dims));
  };
  std::set<std::string> covered;
  for (const auto& name : d.inputNames) {
    const auto& f = d.inputDescriptionsByName.at(name);
    checkTensor(f, f.graphName, true);
    if (f.isOptional && !defaulted.count(f.graphName))
      impl->fail(ModelErrc::kGraphMismatch, "input \"" + name + "\" is optional but the graph has no default for it");
    covered.insert(f.graphName);
  }
  for (const auto& name : d.stateNames) {
    const auto& f = d.stateDescriptionsByName.at(name);
    checkTensor(f, f.graphName, true);
    checkTensor(f, f.graphOutputName, false);
    covered.insert(f.graphName);
  }
  for (const auto& name : d.outputNames) {
    const auto& f = d.outputDescriptionsByName.at(name);
    checkTensor(f, f.graphName, false);
  }
  for (const auto& [graphName, tensor] : impl->graphInputs)
    if (!covered.count(graphName) && !defaulted.count(graphName))
      impl->fail(ModelErrc::kGraphMismatch, "the graph input \"" + graphName + "\" is not declared");
  return Model(std::move(impl));
}

const ModelDescription& Model::modelDescription() const { return impl_->description; }
const ModelConfiguration& Model::configuration() const { return impl_->configuration; }
const std::filesystem::path& Model::bundlePath() const { return impl_->bundle; }

MultiArray Model::Impl::adoptOutput(Ort::Value& value, const std::string& what, MultiArrayDataType type,
                                    std::vector<Range>& taken) const {
  if (!value.IsTensor()) fail(ModelErrc::kBadOutput, what + " is not a tensor");
  auto info = value.GetTensorTypeAndShapeInfo();
  ElementKind kind;
  if (!kindFromOnnx(info.GetElementType(), kind)) fail(ModelErrc::kBadOutput, what + " has an unsupported element type");
  if (detail::isFloating(kind) != detail::isFloating(detail::kindOf(type)))
    fail(ModelErrc::kBadOutput, what + " is not " + std::string(dataTypeName(type)));
  std::vector<int64_t> shape = info.GetShape();
  int64_t count = 0;
  if (!detail::checkedCount(shape, kMaxOutputElements, count) || static_cast<std::size_t>(count) != info.GetElementCount())
    fail(ModelErrc::kBadOutput, what + " has an impossible shape " + shapeText(shape));
  auto strides = denseStrides(shape);
  bool shared = false;
  if (count) {
    const char* begin = static_cast<const char*>(value.GetTensorRawData());
    const Range range{begin, begin + count * static_cast<int64_t>(detail::kindSize(kind))};
    for (const auto& r : taken) shared = shared || (range.first < r.second && r.first < range.second);
    if (!shared) taken.push_back(range);
  }
  if (kind == detail::kindOf(type) && !shared) {
    // Hand the runtime's buffer over without a copy. The array keeps the value and the session
    // (whose allocator made it) alive.
    auto holder = std::make_shared<Ort::Value>(std::move(value));
    void* data = count ? holder->GetTensorMutableRawData() : nullptr;
    return MultiArray(data, std::move(shape), type, std::move(strides),
                      [holder, owner = shared_from_this()](void*) {});
  }
  MultiArray converted(shape, type);
  const void* src = count ? value.GetTensorRawData() : nullptr;
  if (count && !detail::copyElements(src, kind, strides, converted.dataPointer(), detail::kindOf(type), strides, shape))
    fail(ModelErrc::kBadOutput, what + " holds a value outside the int32 range");
  return converted;
}

DictionaryFeatureProvider Model::Impl::run(const FeatureProvider& input, ModelState* state,
                                           const PredictionOptions& options) const {
  const auto& d = description;
  if ((!d.stateNames.empty() || adapterKeepsState) && !state)
    fail(ModelErrc::kMissingInput, "the model is stateful: predict with a state from makeState()");
  if (state && state->model_ != this) fail(ModelErrc::kBadInput, "the state was made by another model");

  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<const char*> inputNames;
  std::vector<Ort::Value> inputValues;
  std::vector<Scratch> scratch;
  std::vector<MultiArray> keepAlive;  // arrays fed without a copy stay referenced until the run ends
  std::vector<Range> taken;           // memory an adopted output must not share
  scratch.reserve(d.inputNames.size() + d.stateNames.size());

  auto feed = [&](const FeatureDescription& f, const MultiArray& array) {
    const GraphTensor& t = graphInputs.at(f.graphName);
    const ElementKind have = detail::kindOf(array.dataType());
    const auto& shape = array.shape();
    if (have == t.kind && array.isContiguous() && array.count() > 0) {
      inputValues.push_back(Ort::Value::CreateTensor(memory, array.dataPointer(),
                                                     static_cast<std::size_t>(array.count()) * detail::kindSize(have),
                                                     shape.data(), shape.size(), onnxFromKind(t.kind)));
      keepAlive.push_back(array);
      const char* begin = static_cast<const char*>(array.dataPointer());
      taken.emplace_back(begin, begin + array.count() * static_cast<int64_t>(detail::kindSize(have)));
    } else {
      // Pack strided rows densely (and convert the type) for the runtime, which reads dense tensors.
      const std::size_t bytes = static_cast<std::size_t>(array.count()) * detail::kindSize(t.kind);
      Scratch& s = scratch.emplace_back();
      s.words.resize(bytes / 8 + 1);
      if (!detail::copyElements(array.dataPointer(), have, array.strides(), s.data(), t.kind, denseStrides(shape), shape))
        fail(ModelErrc::kBadInput, "input \"" + f.name + "\" holds a value the graph cannot take");
      inputValues.push_back(
          Ort::Value::CreateTensor(memory, s.data(), bytes, shape.data(), shape.size(), onnxFromKind(t.kind)));
      const char* begin = static_cast<const char*>(s.data());
      taken.emplace_back(begin, begin + bytes);
    }
    inputNames.push_back(f.graphName.c_str());
  };

  detail::ModelAdapter::Arrays adapterInputs;
  for (const auto& name : d.inputNames) {
    const auto& f = d.inputDescriptionsByName.at(name);
    auto value = input.featureValue(name);
    if (!value && f.absentValue) {
      MultiArray filled(f.multiArrayConstraint.shape, f.multiArrayConstraint.dataType);
      filled.fill(*f.absentValue);
      value = FeatureValue(filled);
    }
    if (!value) {
      if (f.isOptional) continue;
      fail(ModelErrc::kMissingInput, "input \"" + name + "\" was not provided");
    }
    auto array = value->multiArrayValue();
    if (!array) fail(ModelErrc::kBadInput, "input \"" + name + "\" is not a multi-array");
    if (detail::isFloating(detail::kindOf(array->dataType())) !=
        detail::isFloating(detail::kindOf(f.multiArrayConstraint.dataType)))
      fail(ModelErrc::kBadInput, "input \"" + name + "\" is " + std::string(dataTypeName(array->dataType())) +
                                     ", the model takes " + std::string(dataTypeName(f.multiArrayConstraint.dataType)));
    if (!f.allowsShape(array->shape()))
      fail(ModelErrc::kBadInput, "input \"" + name + "\" has shape " + shapeText(array->shape()) +
                                     ", which its constraint does not allow (default " +
                                     shapeText(f.multiArrayConstraint.shape) + ")");
    if (adapter)
      adapterInputs.emplace(name, *array);
    else
      feed(f, *array);
  }
  if (state)
    for (const auto& name : d.stateNames) feed(d.stateDescriptionsByName.at(name), state->tensors_.at(name));

  std::vector<Ort::Value> outputs;
  std::vector<MultiArray> adapterOutputs;
  if (adapter) {
    adapterOutputs = state && state->adapter_ ? adapter->predict(adapterInputs, *state->adapter_)
                                              : adapter->predict(adapterInputs);
    if (adapterOutputs.size() != d.outputNames.size()) fail(ModelErrc::kRunFailed, "the adapter returned too few outputs");
  } else {
    std::vector<const char*> outputNames;
    for (const auto& name : d.outputNames) outputNames.push_back(d.outputDescriptionsByName.at(name).graphName.c_str());
    if (state)
      for (const auto& name : d.stateNames)
        outputNames.push_back(d.stateDescriptionsByName.at(name).graphOutputName.c_str());
    outputs = detail::runSession(*session, inputNames.data(), inputValues.data(), inputValues.size(), outputNames.data(),
                                 outputNames.size(), bundleName);
  }

  // First read and check every output, then write backings and state, so that a bad output
  // leaves the caller's arrays and the state as they were.
  std::vector<MultiArray> results;
  results.reserve(d.outputNames.size() + d.stateNames.size());
  for (std::size_t i = 0; i < d.outputNames.size(); ++i) {
    const auto& f = d.outputDescriptionsByName.at(d.outputNames[i]);
    const std::string what = "output \"" + f.name + "\"";
    if (adapter) {
      if (adapterOutputs[i].dataType() != f.multiArrayConstraint.dataType)
        fail(ModelErrc::kBadOutput, what + " was not computed as " +
                                        std::string(dataTypeName(f.multiArrayConstraint.dataType)));
      results.push_back(adapterOutputs[i]);
    } else {
      results.push_back(adoptOutput(outputs[i], what, f.multiArrayConstraint.dataType, taken));
    }
    auto backing = options.outputBackings.find(f.name);
    if (backing == options.outputBackings.end()) continue;
    const MultiArray& target = backing->second;
    if (target.count() != results.back().count() ||
        detail::isFloating(detail::kindOf(target.dataType())) != detail::isFloating(detail::kindOf(f.multiArrayConstraint.dataType)))
      fail(ModelErrc::kBadOutput, "output \"" + f.name + "\" of shape " + shapeText(results.back().shape()) +
                                      " does not fit its backing of shape " + shapeText(target.shape()) + " (" +
                                      std::string(dataTypeName(target.dataType())) + ")");
  }
  if (state) {
    for (std::size_t j = 0; j < d.stateNames.size(); ++j) {
      const auto& f = d.stateDescriptionsByName.at(d.stateNames[j]);
      const std::size_t i = d.outputNames.size() + j;
      results.push_back(adoptOutput(outputs[i], "state \"" + f.name + "\"", f.multiArrayConstraint.dataType, taken));
      if (results.back().shape() != f.multiArrayConstraint.shape)
        fail(ModelErrc::kBadOutput, "state \"" + f.name + "\" came back as " + shapeText(results.back().shape()) +
                                        ", not " + shapeText(f.multiArrayConstraint.shape));
    }
  }

  DictionaryFeatureProvider out;
  for (std::size_t i = 0; i < d.outputNames.size(); ++i) {
    const std::string& name = d.outputNames[i];
    auto backing = options.outputBackings.find(name);
    if (backing == options.outputBackings.end()) {
      out.set(name, results[i]);
    } else {
      backing->second.copyFrom(results[i]);
      out.set(name, backing->second);
    }
  }
  if (state)
    for (std::size_t j = 0; j < d.stateNames.size(); ++j)
      state->tensors_.at(d.stateNames[j]).copyFrom(results[d.outputNames.size() + j]);
  return out;
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
  return impl_->run(input, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, ModelState& state,
                                            const PredictionOptions& options) const {
  return impl_->run(input, &state, options);
}

std::future<DictionaryFeatureProvider> Model::predictionAsync(const FeatureProvider& input,
                                                              const PredictionOptions& options) const {
  DictionaryFeatureProvider snapshot;
  for (const auto& name : impl_->description.inputNames)
    if (auto value = input.featureValue(name)) snapshot.set(name, *value);
  return std::async(std::launch::async, [model = *this, snapshot = std::move(snapshot), options] {
    return model.prediction(snapshot, options);
  });
}

std::vector<DictionaryFeatureProvider> Model::predictions(std::span<const FeatureProvider* const> batch,
                                                          const PredictionOptions& options) const {
  std::vector<DictionaryFeatureProvider> results;
  results.reserve(batch.size());
  for (const FeatureProvider* item : batch) {
    if (!item) impl_->fail(ModelErrc::kMissingInput, "a batch entry is empty");
    results.push_back(prediction(*item, options));
  }
  return results;
}

std::vector<DictionaryFeatureProvider> Model::predictions(std::span<const DictionaryFeatureProvider> batch,
                                                          const PredictionOptions& options) const {
  std::vector<const FeatureProvider*> items;
  items.reserve(batch.size());
  for (const auto& item : batch) items.push_back(&item);
  return predictions(std::span<const FeatureProvider* const>(items), options);
}

ModelState Model::makeState() const {
  ModelState state;
  state.model_ = impl_.get();
  if (impl_->adapter) state.adapter_ = impl_->adapter->makeState();
  for (const auto& name : impl_->description.stateNames) {
    const auto& c = impl_->description.stateDescriptionsByName.at(name).multiArrayConstraint;
    state.tensors_.emplace(name, MultiArray(c.shape, c.dataType));
  }
  return state;
}

std::vector<std::string> ModelState::names() const {
  std::vector<std::string> out;
  for (const auto& entry : tensors_) out.push_back(entry.first);
  return out;
}

MultiArray ModelState::multiArray(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw ModelError(ModelErrc::kBadArray, "no state named \"" + name + "\"");
  return it->second;
}

std::filesystem::path Model::compileModel(const std::filesystem::path& package) {
  // Loading checks the descriptor and the graph; the copy is what the caller then loads.
  ModelConfiguration check;
  check.computeUnits = ComputeUnits::cpuOnly;
  check.intraOpThreads = 1;
  (void)load(package, check);
  std::string pattern = (std::filesystem::temp_directory_path() / "verbatrix-compiled-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw ModelError(ModelErrc::kBundleMissing, "cannot make a temporary folder for " + package.filename().string());
  const std::filesystem::path stem = package.filename().empty() ? package.parent_path().stem() : package.stem();
  const auto target = std::filesystem::path(pattern) / (stem.string() + ".mlmodelc");
  std::error_code ec;
  std::filesystem::copy(package, target,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) {
    std::filesystem::remove_all(pattern, ec);
    throw ModelError(ModelErrc::kBundleMissing, "cannot copy " + package.filename().string() + ": " + ec.message());
  }
  return target;
}

}  // namespace platform::nn
