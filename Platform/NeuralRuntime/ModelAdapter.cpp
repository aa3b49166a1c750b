#include "Platform/NeuralRuntime/ModelAdapter.hpp"

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/WhisperAdapters.hpp"

namespace platform::nn::detail {

std::unique_ptr<const ModelAdapter> makeModelAdapter(const AdapterDescriptor& adapter, Ort::Env& env,
                                                     const std::filesystem::path& graph,
                                                     const ModelConfiguration& configuration,
                                                     const std::string& bundleName) {
  switch (adapter.kind) {
    case AdapterKind::whisperLogMel:
      return makeWhisperLogMel(graph, bundleName);
    case AdapterKind::whisperEncoder:
      return makeWhisperEncoder(openSession(env, graph, configuration, bundleName), adapter.melBands, bundleName);
    case AdapterKind::whisperDecoder:
      return makeWhisperDecoder(openSession(env, graph, configuration, bundleName), adapter.alignmentHeads, bundleName);
  }
  throw ModelError(ModelErrc::kBadDescriptor, bundleName + ": unknown adapter");
}

GraphCheck::GraphCheck(Ort::Session& session, std::string bundleName)
    : bundleName_(std::move(bundleName)), inputs_(graphTensorInfo(session, true)), outputs_(graphTensorInfo(session, false)) {}

void GraphCheck::mismatch(const std::string& detail) const {
  throw ModelError(ModelErrc::kGraphMismatch, bundleName_ + ": " + detail);
}

const GraphTensorInfo* GraphCheck::find(const std::vector<GraphTensorInfo>& list, const std::string& name) {
  for (const auto& t : list)
    if (t.name == name) return &t;
  return nullptr;
}

const GraphTensorInfo& GraphCheck::check(const std::vector<GraphTensorInfo>& list, const char* what,
                                              const std::string& name,
                                              const std::vector<ONNXTensorElementDataType>& elements,
                                              const std::vector<int64_t>& want) const {
  const GraphTensorInfo* t = find(list, name);
  if (!t) mismatch(std::string("the graph has no ") + what + " \"" + name + "\"");
  bool typed = false;
  for (auto e : elements) typed = typed || (t->isTensor && t->element == e);
  if (!typed) mismatch(std::string("the graph's ") + what + " \"" + name + "\" has an unexpected element type");
  bool fits = t->dims.size() == want.size();
  for (std::size_t i = 0; fits && i < want.size(); ++i) fits = want[i] < 0 || t->dims[i] < 0 || t->dims[i] == want[i];
  if (!fits)
    mismatch(std::string("the graph's ") + what + " \"" + name + "\" is " + shapeText(t->dims) + ", not " + shapeText(want));
  return *t;
}

const GraphTensorInfo& GraphCheck::input(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                                              const std::vector<int64_t>& want) const {
  return check(inputs_, "input", name, elements, want);
}

const GraphTensorInfo& GraphCheck::output(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                                               const std::vector<int64_t>& want) const {
  return check(outputs_, "output", name, elements, want);
}

void declareFeature(ModelDescription& description, bool isInput, const std::string& name, MultiArrayDataType type,
                    std::vector<int64_t> shape) {
  FeatureDescription f;
  f.name = name;
  f.graphName = name;
  f.multiArrayConstraint.dataType = type;
  f.multiArrayConstraint.shape = std::move(shape);
  (isInput ? description.inputNames : description.outputNames).push_back(name);
  (isInput ? description.inputDescriptionsByName : description.outputDescriptionsByName).emplace(name, std::move(f));
}

std::vector<int64_t> floatOutputShape(const Ort::Value& value, const std::string& bundleName, const std::string& what) {
  if (!value.IsTensor() || value.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw ModelError(ModelErrc::kBadOutput, bundleName + ": " + what + " is not a float32 tensor");
  return value.GetTensorTypeAndShapeInfo().GetShape();
}

}  // namespace platform::nn::detail
