#include "Platform/NeuralRuntime/MultiArray.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/NeuralRuntime/ElementCopy.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn {

namespace {

// Element counts and extents stay below 2^48 so that byte sizes never overflow.
constexpr int64_t kMaxElements = int64_t{1} << 48;
constexpr std::size_t kMaxRank = 32;
constexpr std::size_t kAlignment = 64;

[[noreturn]] void badArray(const std::string& detail) { throw ModelError(ModelErrc::kBadArray, detail); }

std::string shapeText(std::span<const int64_t> shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += 'x';
    text += std::to_string(shape[i]);
  }
  return text;
}

// Elements spanned from the start through the last addressed element (0 for an empty array).
int64_t checkedExtent(std::span<const int64_t> shape, std::span<const int64_t> strides) {
  if (shape.size() > kMaxRank) badArray("rank " + std::to_string(shape.size()) + " is above " + std::to_string(kMaxRank));
  if (shape.size() != strides.size())
    badArray("shape " + shapeText(shape) + " has " + std::to_string(strides.size()) + " strides");
  int64_t count = 0;
  if (!detail::checkedCount(shape, kMaxElements, count)) badArray("shape " + shapeText(shape) + " is not valid");
  if (count == 0) return 0;
  int64_t last = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (strides[i] < 0) badArray("negative stride in " + shapeText(strides));
    if (strides[i] != 0 && shape[i] - 1 > (kMaxElements - last) / strides[i])
      badArray("strides " + shapeText(strides) + " reach too far");
    last += (shape[i] - 1) * strides[i];
  }
  return last + 1;
}

// Dense strides for a shape checked first: the stride products of an unchecked shape overflow.
std::vector<int64_t> checkedDenseStrides(std::span<const int64_t> shape) {
  if (shape.size() > kMaxRank) badArray("rank " + std::to_string(shape.size()) + " is above " + std::to_string(kMaxRank));
  int64_t count = 0;
  if (!detail::checkedCount(shape, kMaxElements, count)) badArray("shape " + shapeText(shape) + " is not valid");
  return denseStrides(shape);
}

}  // namespace

std::size_t elementSize(MultiArrayDataType type) { return detail::kindSize(detail::kindOf(type)); }

std::string_view dataTypeName(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16: return "float16";
    case MultiArrayDataType::float32: return "float32";
    case MultiArrayDataType::float64: return "float64";
    case MultiArrayDataType::int32: return "int32";
  }
  return "unknown";
}

std::vector<int64_t> denseStrides(std::span<const int64_t> shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

namespace detail {
void throwTypeMismatch(MultiArrayDataType have, MultiArrayDataType want) {
  badArray("the array holds " + std::string(dataTypeName(have)) + ", not " + std::string(dataTypeName(want)));
}
}  // namespace detail

struct MultiArray::Impl {
  void* data = nullptr;
  std::shared_ptr<void> owner;  // frees or keeps alive the memory; empty when borrowed
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  MultiArrayDataType type = MultiArrayDataType::float32;
  int64_t count = 0;
  int64_t extent = 0;
};

MultiArray::MultiArray() : MultiArray(std::vector<int64_t>{0}, MultiArrayDataType::float32) {}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType) {
  switch (dataType) {
    case MultiArrayDataType::float16:
    case MultiArrayDataType::float32:
    case MultiArrayDataType::float64:
    case MultiArrayDataType::int32: break;
    default: badArray("Unsupported data type");
  }
  auto impl = std::make_shared<Impl>();
  impl->strides = checkedDenseStrides(shape);
  impl->extent = checkedExtent(shape, impl->strides);
  impl->count = impl->extent;
  impl->shape = std::move(shape);
  impl->type = dataType;
  std::size_t bytes = static_cast<std::size_t>(impl->extent) * elementSize(dataType);
  bytes = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* memory = std::aligned_alloc(kAlignment, bytes);
  if (!memory) throw std::bad_alloc();
  std::memset(memory, 0, bytes);
  impl->data = memory;
  impl->owner = std::shared_ptr<void>(memory, [](void* p) { std::free(p); });
  impl_ = std::move(impl);
}

MultiArray::MultiArray(void* data, std::vector<int64_t> shape, MultiArrayDataType dataType,
                       std::vector<int64_t> strides, Deallocator deallocator) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->extent = checkedExtent(shape, strides);
    if (!data && impl->extent > 0) badArray("no memory for shape " + shapeText(shape));
    detail::checkedCount(shape, kMaxElements, impl->count);
  } catch (...) {
    // The array takes the memory over even when it refuses it, so the caller's buffer is
    // not leaked on this path.
    if (deallocator && data) deallocator(data);
    throw;
  }
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->type = dataType;
  impl->data = data;
  if (deallocator) impl->owner = std::shared_ptr<void>(data, std::move(deallocator));
  impl_ = std::move(impl);
}

MultiArray MultiArray::view(const MultiArray& source, int64_t elementOffset, std::vector<int64_t> shape,
                            std::vector<int64_t> strides) {
  if (strides.empty() && !shape.empty()) strides = checkedDenseStrides(shape);
  const int64_t extent = checkedExtent(shape, strides);
  if (elementOffset < 0 || elementOffset > source.extent() || extent > source.extent() - elementOffset)
    badArray("a view of " + shapeText(shape) + " at offset " + std::to_string(elementOffset) +
             " reaches past its source of " + std::to_string(source.extent()) + " elements");
  MultiArray result = source;
  auto impl = std::make_shared<Impl>(*source.impl_);
  impl->data = static_cast<char*>(source.impl_->data) + elementOffset * static_cast<int64_t>(elementSize(source.dataType()));
  detail::checkedCount(shape, kMaxElements, impl->count);
  impl->extent = extent;
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  result.impl_ = std::move(impl);
  return result;
}

const std::vector<int64_t>& MultiArray::shape() const { return impl_->shape; }
const std::vector<int64_t>& MultiArray::strides() const { return impl_->strides; }
MultiArrayDataType MultiArray::dataType() const { return impl_->type; }
int64_t MultiArray::count() const { return impl_->count; }
void* MultiArray::dataPointer() const { return impl_->data; }
int64_t MultiArray::extent() const { return impl_->extent; }
bool MultiArray::isSameObject(const MultiArray& other) const { return impl_ == other.impl_; }

std::weak_ptr<const void> MultiArray::lifetime() const { return impl_; }

bool MultiArray::isContiguous() const {
  if (impl_->count <= 1) return true;
  const auto dense = denseStrides(impl_->shape);
  for (std::size_t i = 0; i < dense.size(); ++i)
    if (impl_->shape[i] != 1 && impl_->strides[i] != dense[i]) return false;
  return true;
}

int64_t MultiArray::elementOffset(int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= impl_->count)
    badArray("index " + std::to_string(linearIndex) + " is outside " + shapeString());
  int64_t offset = 0;
  for (std::size_t i = impl_->shape.size(); i-- > 0;) {
    const int64_t size = impl_->shape[i];
    offset += (linearIndex % size) * impl_->strides[i];
    linearIndex /= size;
  }
  return offset;
}

int64_t MultiArray::elementOffset(std::span<const int64_t> indices) const {
  if (indices.size() != impl_->shape.size())
    badArray(std::to_string(indices.size()) + " indices for shape " + shapeString());
  return linearOffset(indices);
}

namespace {
double readAt(const void* data, MultiArrayDataType type, int64_t offset) {
  switch (type) {
    case MultiArrayDataType::float16: return static_cast<double>(static_cast<const Float16*>(data)[offset]);
    case MultiArrayDataType::float32: return static_cast<const float*>(data)[offset];
    case MultiArrayDataType::float64: return static_cast<const double*>(data)[offset];
    case MultiArrayDataType::int32: return static_cast<const int32_t*>(data)[offset];
  }
  return 0;
}
void writeAt(void* data, MultiArrayDataType type, int64_t offset, double value) {
  switch (type) {
    case MultiArrayDataType::float16: static_cast<Float16*>(data)[offset] = static_cast<Float16>(value); break;
    case MultiArrayDataType::float32: static_cast<float*>(data)[offset] = static_cast<float>(value); break;
    case MultiArrayDataType::float64: static_cast<double*>(data)[offset] = value; break;
    case MultiArrayDataType::int32: static_cast<int32_t*>(data)[offset] = static_cast<int32_t>(value); break;
  }
}
}  // namespace

double MultiArray::at(int64_t linearIndex) const { return readAt(impl_->data, impl_->type, elementOffset(linearIndex)); }
double MultiArray::at(std::initializer_list<int64_t> indices) const {
  return readAt(impl_->data, impl_->type, elementOffset(std::span<const int64_t>(indices.begin(), indices.size())));
}
void MultiArray::set(int64_t linearIndex, double value) const {
  writeAt(impl_->data, impl_->type, elementOffset(linearIndex), value);
}
void MultiArray::set(std::initializer_list<int64_t> indices, double value) const {
  writeAt(impl_->data, impl_->type, elementOffset(std::span<const int64_t>(indices.begin(), indices.size())), value);
}

namespace {
template <class T>
std::vector<T> gather(const MultiArray& a, detail::ElementKind kind) {
  std::vector<T> out(static_cast<std::size_t>(a.count()));
  const auto dense = denseStrides(a.shape());
  detail::copyElements(a.dataPointer(), detail::kindOf(a.dataType()), a.strides(), out.data(), kind, dense, a.shape());
  return out;
}
template <class T>
void scatter(const MultiArray& a, std::span<const T> values, detail::ElementKind kind) {
  if (static_cast<int64_t>(values.size()) != a.count())
    throw ModelError(ModelErrc::kBadArray,
                     std::to_string(values.size()) + " values for an array of " + std::to_string(a.count()));
  const auto dense = denseStrides(a.shape());
  detail::copyElements(values.data(), kind, dense, a.dataPointer(), detail::kindOf(a.dataType()), a.strides(), a.shape());
}
}  // namespace

std::vector<float> MultiArray::toFloatVector() const { return gather<float>(*this, detail::ElementKind::float32); }
std::vector<int32_t> MultiArray::toInt32Vector() const { return gather<int32_t>(*this, detail::ElementKind::int32); }
std::vector<double> MultiArray::toDoubleVector() const { return gather<double>(*this, detail::ElementKind::float64); }
void MultiArray::assign(std::span<const float> values) const { scatter(*this, values, detail::ElementKind::float32); }
void MultiArray::assign(std::span<const int32_t> values) const { scatter(*this, values, detail::ElementKind::int32); }

void MultiArray::copyFrom(const MultiArray& source) const {
  if (source.count() != count())
    badArray("cannot copy " + source.shapeString() + " into " + shapeString());
  if (source.count() == 0) return;
  // Walk both arrays in logical order: reshape each to its own shape through a dense index.
  if (source.shape() == shape()) {
    detail::copyElements(source.dataPointer(), detail::kindOf(source.dataType()), source.strides(), dataPointer(),
                         detail::kindOf(dataType()), strides(), shape());
    return;
  }
  // Different shapes with the same count: go through a dense temporary of the source.
  const auto values = source.toDoubleVector();
  const auto dense = denseStrides(shape());
  detail::copyElements(values.data(), detail::ElementKind::float64, dense, dataPointer(), detail::kindOf(dataType()),
                       strides(), shape());
}

void MultiArray::fill(double value) const {
  const std::vector<int64_t> zeroStrides(shape().size(), 0);  // every position reads the one value
  detail::copyElements(&value, detail::ElementKind::float64, zeroStrides, dataPointer(), detail::kindOf(dataType()),
                       strides(), shape());
}

MultiArray MultiArray::from(std::span<const int64_t> values, int64_t dims) {
  if (dims < 1 || dims > static_cast<int64_t>(kMaxRank)) badArray(std::to_string(dims) + " dimensions");
  std::vector<int64_t> shape(static_cast<std::size_t>(dims), 1);
  shape.back() = static_cast<int64_t>(values.size());
  MultiArray out(std::move(shape), MultiArrayDataType::int32);
  auto* elements = out.data<int32_t>();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < INT32_MIN || values[i] > INT32_MAX) badArray(std::to_string(values[i]) + " does not fit in 32 bits");
    elements[i] = static_cast<int32_t>(values[i]);
  }
  return out;
}

int64_t MultiArray::linearOffset(std::span<const int64_t> index, std::optional<std::span<const int64_t>> strides) const {
  const bool own = !strides;
  const std::span<const int64_t> used = own ? std::span<const int64_t>(impl_->strides) : *strides;
  if (index.size() > used.size())
    badArray(std::to_string(index.size()) + " indices for " + std::to_string(used.size()) + " strides");
  int64_t offset = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (own && (index[i] < 0 || index[i] >= impl_->shape[i]))
      badArray("index " + shapeText(index) + " is outside " + shapeString());
    offset += index[i] * used[i];
  }
  return offset;
}

void MultiArray::fillLastDimension(int64_t begin, int64_t end, Float16 value) const {
  const auto& s = impl_->shape;
  if (s.size() != 3 || s[0] != 1 || s[1] != 1) badArray("fillLastDimension needs the shape [1, 1, n], not " + shapeString());
  if (begin < 0 || end < begin || end > s[2])
    badArray("positions " + std::to_string(begin) + "..<" + std::to_string(end) + " are outside " + shapeString());
  auto* elements = data<Float16>();
  for (int64_t i = begin; i < end; ++i) elements[i * impl_->strides[2]] = value;
}

std::string MultiArray::shapeString() const { return shapeText(impl_->shape); }

}  // namespace platform::nn
