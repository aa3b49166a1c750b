#include "Platform/NeuralAdapters/KeyValueCache.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn::detail {
namespace {

// Bounds of what a graph may declare: no published decoder comes near them.
constexpr int64_t kMaxSize = int64_t{1} << 16;
constexpr int64_t kMaxValuesPerPosition = int64_t{1} << 24;

}  // namespace

int64_t countLayers(const GraphCheck& graph, const std::function<std::string(int64_t)>& pastName, int64_t max) {
  int64_t layers = 0;
  while (layers < max && graph.hasInput(pastName(layers))) ++layers;
  return layers;
}

CacheLayout CacheLayout::fromGraph(const GraphCheck& graph, std::vector<CacheTensor> tensors, std::size_t rank,
                                   std::size_t sequenceAxis, std::size_t batchAxis) {
  CacheLayout layout;
  if (tensors.empty()) graph.mismatch("the decoder has no key-value cache");
  const std::string& first = tensors.front().past;
  const auto& declared = graph.input(first, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, std::vector<int64_t>(rank, -1)).dims;
  layout.dims_ = declared;
  layout.dims_[batchAxis] = 1;
  layout.dims_[sequenceAxis] = 0;
  int64_t perPosition = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (axis == sequenceAxis) continue;
    const int64_t size = layout.dims_[axis];
    if (size < 1 || size > kMaxSize)
      graph.mismatch("\"" + first + "\" " + shapeText(declared) + " has no fixed size along axis " + std::to_string(axis));
    perPosition *= size;
  }
  if (perPosition > kMaxValuesPerPosition) graph.mismatch("\"" + first + "\" is too large for a cache");
  layout.tensors_ = std::move(tensors);
  layout.sequenceAxis_ = sequenceAxis;
  std::vector<int64_t> want = layout.dims_;
  want[sequenceAxis] = -1;
  for (const auto& t : layout.tensors_) {
    graph.input(t.past, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, want);
    graph.output(t.present, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, want);
  }
  return layout;
}

std::vector<int64_t> CacheLayout::shape(int64_t length) const {
  std::vector<int64_t> out = dims_;
  out[sequenceAxis_] = length;
  return out;
}

int64_t CacheLayout::valuesPerPosition() const {
  int64_t values = static_cast<int64_t>(tensors_.size());
  for (std::size_t axis = 0; axis < dims_.size(); ++axis)
    if (axis != sequenceAxis_) values *= dims_[axis];
  return values;
}

bool CacheLayout::isPast(const std::string& graphInput) const {
  return std::any_of(tensors_.begin(), tensors_.end(), [&](const CacheTensor& t) { return t.past == graphInput; });
}

void KeyValueCache::reset() {
  tensors_.clear();
  length_ = 0;
}

void KeyValueCache::seek(int64_t position, const std::string& bundleName) {
  if (position > length_)
    throw ModelError(ModelErrc::kBadInput, bundleName + ": position " + std::to_string(position) + " follows the " +
                                               std::to_string(length_) + " positions this cache holds");
  if (position == length_) return;
  if (position == 0) return reset();
  // Each tensor is `outer` blocks of positions x `inner` values: keep the first `position` of each block.
  const std::vector<int64_t> shape = layout_->shape(position);
  const std::size_t axis = layout_->sequenceAxis();
  int64_t outer = 1;
  int64_t inner = 1;
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (a < axis) outer *= shape[a];
    if (a > axis) inner *= shape[a];
  }
  Ort::AllocatorWithDefaultOptions allocator;
  for (auto& tensor : tensors_) {
    Ort::Value cut = Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size());
    const float* from = tensor.GetTensorData<float>();
    float* to = cut.GetTensorMutableData<float>();
    for (int64_t block = 0; block < outer; ++block)
      std::memcpy(to + block * position * inner, from + block * length_ * inner,
                  static_cast<std::size_t>(position * inner) * sizeof(float));
    tensor = std::move(cut);
  }
  length_ = position;
}

Ort::Value KeyValueCache::view(std::size_t i) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  Ort::Value& tensor = tensors_.at(i);
  const auto info = tensor.GetTensorTypeAndShapeInfo();
  const auto shape = info.GetShape();
  return Ort::Value::CreateTensor<float>(memory, tensor.GetTensorMutableData<float>(), info.GetElementCount(),
                                         shape.data(), shape.size());
}

void KeyValueCache::feed(std::vector<const char*>& names, std::vector<Ort::Value>& values) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  static float none = 0;
  const std::vector<int64_t> emptyShape = layout_->shape(0);
  const auto& layoutTensors = layout_->tensors();
  for (std::size_t i = 0; i < layoutTensors.size(); ++i) {
    names.push_back(layoutTensors[i].past.c_str());
    values.push_back(empty() ? Ort::Value::CreateTensor<float>(memory, &none, 0, emptyShape.data(), emptyShape.size())
                             : view(i));
  }
}

void KeyValueCache::request(std::vector<const char*>& names) const {
  for (const auto& t : layout_->tensors()) names.push_back(t.present.c_str());
}

void KeyValueCache::bindUnchanged(std::vector<const char*>& names, std::vector<Ort::Value>& values) {
  const auto& layoutTensors = layout_->tensors();
  for (std::size_t i = 0; i < layoutTensors.size(); ++i) {
    names.push_back(layoutTensors[i].present.c_str());
    values.push_back(view(i));
  }
}

bool KeyValueCache::passesThrough(const std::vector<Ort::Value>& outputs, std::size_t first) const {
  const std::vector<int64_t> want = layout_->shape(length_);
  const std::size_t count = layout_->tensors().size();
  if (outputs.size() < first + count) return false;
  return std::all_of(outputs.begin() + static_cast<std::ptrdiff_t>(first),
                     outputs.begin() + static_cast<std::ptrdiff_t>(first + count), [&](const Ort::Value& value) {
                       return value.IsTensor() &&
                              value.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
                              value.GetTensorTypeAndShapeInfo().GetShape() == want;
                     });
}

void KeyValueCache::check(const std::vector<Ort::Value>& outputs, std::size_t first, int64_t added,
                          const std::string& bundleName) const {
  const std::vector<int64_t> want = layout_->shape(length_ + added);
  const auto& layoutTensors = layout_->tensors();
  if (outputs.size() < first + layoutTensors.size())
    throw ModelError(ModelErrc::kBadOutput, bundleName + ": the graph returned too few cache tensors");
  for (std::size_t i = 0; i < layoutTensors.size(); ++i) {
    const auto got = floatOutputShape(outputs[first + i], bundleName, layoutTensors[i].present);
    if (got != want)
      throw ModelError(ModelErrc::kBadOutput, bundleName + ": " + layoutTensors[i].present + " came back as " +
                                                  shapeText(got) + ", not " + shapeText(want));
  }
}

void KeyValueCache::adopt(std::vector<Ort::Value>& outputs, std::size_t first, int64_t added,
                          const std::string& bundleName) {
  check(outputs, first, added, bundleName);
  const std::size_t count = layout_->tensors().size();
  tensors_.clear();
  for (std::size_t i = 0; i < count; ++i) tensors_.push_back(std::move(outputs[first + i]));
  length_ += added;
}

std::optional<int64_t> firstHiddenPosition(const MultiArray& mask, int64_t offset, int64_t through) {
  for (int64_t j = 0; j <= through; ++j)
    if (mask.at(offset + j) < -1) return j;
  return std::nullopt;
}

}  // namespace platform::nn::detail
