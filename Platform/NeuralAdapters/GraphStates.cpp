#include "Platform/NeuralAdapters/GraphStates.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn::detail {
namespace {

// A state larger than this (in elements) is refused: no streaming state of these models comes
// near it, and a graph that grows one without end must not take the machine's memory with it.
constexpr int64_t kMaxStateElements = int64_t{1} << 27;
constexpr std::size_t kMaxStateRank = 8;

const char* elementName(ONNXTensorElementDataType element) {
  switch (element) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    default: return nullptr;
  }
}

std::size_t elementBytes(ONNXTensorElementDataType element) {
  switch (element) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
    default: return 4;
  }
}

// The element kinds ElementCopy converts between; none for flags.
std::optional<ElementKind> copyKind(ONNXTensorElementDataType element) {
  switch (element) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementKind::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementKind::float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return ElementKind::float64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementKind::int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementKind::int32;
    default: return std::nullopt;
  }
}

Ort::Value allocate(ONNXTensorElementDataType element, const std::vector<int64_t>& shape) {
  Ort::AllocatorWithDefaultOptions allocator;
  return Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), element);
}

}  // namespace

std::string describeState(const GraphState& state) {
  std::string text = std::string(elementName(state.element)) + " [";
  for (std::size_t i = 0; i < state.dims.size(); ++i)
    text += (i ? ", " : "") + (state.dims[i] < 0 ? std::string("?") : std::to_string(state.dims[i]));
  return text + "]";
}

bool isFloatingState(const GraphState& state) {
  return state.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || state.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ||
         state.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
}

GraphState readState(const GraphCheck& graph, const std::string& input) {
  const std::vector<ONNXTensorElementDataType> kinds = {
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE,
      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL};
  const GraphTensorInfo* in = nullptr;
  for (const auto& t : graph.inputs())
    if (t.name == input && !t.overridable) in = &t;
  if (!in) graph.mismatch("the graph has no state input \"" + input + "\"");
  if (in->dims.size() > kMaxStateRank) graph.mismatch("the state \"" + input + "\" has too many dimensions");
  GraphState state;
  state.input = input;
  state.output = "out_" + input;
  state.dims = graph.input(input, kinds, std::vector<int64_t>(in->dims.size(), -1)).dims;
  state.element = in->element;
  for (auto& d : state.dims) d = d < 0 ? -1 : d;
  if (!graph.hasOutput(state.output))
    graph.mismatch("the state \"" + input + "\" has no output \"" + state.output + "\" for its next value");
  graph.output(state.output, {state.element}, state.dims);
  return state;
}

std::vector<GraphState> readNumberedStates(const GraphCheck& graph, const std::string& prefix) {
  std::vector<GraphState> states;
  for (std::size_t i = 0; graph.hasInput(prefix + std::to_string(i)); ++i) {
    if (i >= 4096) graph.mismatch("the graph has more states than any model of its kind");
    states.push_back(readState(graph, prefix + std::to_string(i)));
  }
  return states;
}

Ort::Value viewOf(Ort::Value& value) {
  auto info = value.GetTensorTypeAndShapeInfo();
  const auto shape = info.GetShape();
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  return Ort::Value::CreateTensor(memory, value.GetTensorMutableRawData(),
                                  info.GetElementCount() * elementBytes(info.GetElementType()), shape.data(),
                                  shape.size(), info.GetElementType());
}

Ort::Value initialState(const GraphState& state) {
  std::vector<int64_t> shape = state.dims;
  for (auto& d : shape) d = d < 0 ? 0 : d;
  Ort::Value value = allocate(state.element, shape);
  const std::size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
  if (count) std::memset(value.GetTensorMutableRawData(), 0, count * elementBytes(state.element));
  return value;
}

Ort::Value stateFromArray(const MultiArray& array, const GraphState& state, const std::string& what) {
  const std::vector<int64_t>& shape = array.shape();
  Ort::Value value = allocate(state.element, shape);
  const int64_t count = array.count();
  if (count == 0) return value;
  void* data = value.GetTensorMutableRawData();
  const auto dense = denseStrides(shape);
  const auto kind = copyKind(state.element);
  if (kind && isFloating(*kind)) {
    copyElements(array.dataPointer(), kindOf(array.dataType()), array.strides(), data, *kind, dense, shape);
    return value;
  }
  // Integers and flags: each value is checked, so that no cast is ever made of one out of range.
  const std::vector<double> values = array.toDoubleVector();
  for (int64_t i = 0; i < count; ++i) {
    const double v = values[static_cast<std::size_t>(i)];
    if (state.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) {
      static_cast<bool*>(data)[i] = v != 0.0;
      continue;
    }
    const bool wide = state.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    const double limit = wide ? 9.2e18 : 2147483647.0;
    if (!std::isfinite(v) || std::fabs(v) > limit || v != std::floor(v))
      throw ModelError(ModelErrc::kBadInput, what + " holds " + std::to_string(v) + ", which the graph's " +
                                                 describeState(state) + " cannot take");
    if (wide)
      static_cast<int64_t*>(data)[i] = static_cast<int64_t>(v);
    else
      static_cast<int32_t*>(data)[i] = static_cast<int32_t>(v);
  }
  return value;
}

std::vector<int64_t> checkReturnedState(const Ort::Value& value, const GraphState& state, const std::string& what) {
  if (!value.IsTensor() || value.GetTensorTypeAndShapeInfo().GetElementType() != state.element)
    throw ModelError(ModelErrc::kBadOutput, what + " did not come back as " + std::string(elementName(state.element)));
  std::vector<int64_t> shape = value.GetTensorTypeAndShapeInfo().GetShape();
  bool fits = shape.size() == state.dims.size();
  for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = state.dims[i] < 0 || shape[i] == state.dims[i];
  int64_t count = 0;
  if (!fits || !checkedCount(shape, kMaxStateElements, count))
    throw ModelError(ModelErrc::kBadOutput, what + " came back as " + shapeText(shape) + ", which is not " +
                                                describeState(state));
  return shape;
}

MultiArray floatArrayOf(Ort::Value value, std::shared_ptr<const void> owner) {
  auto info = value.GetTensorTypeAndShapeInfo();
  std::vector<int64_t> shape = info.GetShape();
  const ONNXTensorElementDataType element = info.GetElementType();
  const std::size_t count = info.GetElementCount();
  if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && count > 0) {
    auto holder = std::make_shared<Ort::Value>(std::move(value));
    return MultiArray(holder->GetTensorMutableData<float>(), shape, MultiArrayDataType::float32, denseStrides(shape),
                      [holder, owner = std::move(owner)](void*) {});
  }
  MultiArray out(shape, MultiArrayDataType::float32);
  if (count == 0) return out;
  float* to = out.data<float>();
  if (element == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) {
    const bool* from = value.GetTensorData<bool>();
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i] ? 1.0f : 0.0f;
  } else {
    const auto dense = denseStrides(shape);
    copyElements(value.GetTensorRawData(), *copyKind(element), dense, to, ElementKind::float32, dense, shape);
  }
  return out;
}

}  // namespace platform::nn::detail
