#include "MLX/Array.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>
#include <mutex>

#include "MLX/Memory.hpp"
#include "MLX/Ops.hpp"

namespace mlx {
namespace {

// Buffers of at least this size are recycled through the cache; smaller ones go straight to malloc.
constexpr size_t kCacheMin = 16 * 1024;

struct Allocator {
  std::mutex m;
  std::multimap<size_t, void*> cache;
  size_t cached = 0;
  size_t cacheLimit = size_t{1} << 30;
  size_t memoryLimit = 0;
  size_t wiredLimit = 0;
  std::atomic<size_t> active{0};
  std::atomic<size_t> peak{0};

  static size_t bucket(size_t n) {
    if (n < kCacheMin) return (n + 63) & ~size_t{63};
    // Round up to 1/8 of the next power of two so that close sizes share buffers.
    size_t p = size_t{1} << (63 - __builtin_clzll(n));
    size_t step = p / 8;
    return (n + step - 1) / step * step;
  }

  void* get(size_t n) {
    size_t b = bucket(std::max<size_t>(n, 1));
    void* p = nullptr;
    if (b >= kCacheMin) {
      std::lock_guard<std::mutex> lock(m);
      auto it = cache.find(b);
      if (it != cache.end()) {
        p = it->second;
        cache.erase(it);
        cached -= b;
      }
    }
    if (!p) {
      p = std::aligned_alloc(64, b);
      if (!p) {
        clear();
        p = std::aligned_alloc(64, b);
        if (!p) throw std::bad_alloc();
      }
    }
    size_t now = active.fetch_add(b) + b;
    size_t old = peak.load();
    while (now > old && !peak.compare_exchange_weak(old, now)) {
    }
    return p;
  }

  void put(void* p, size_t n) {
    size_t b = bucket(std::max<size_t>(n, 1));
    active.fetch_sub(b);
    if (b >= kCacheMin) {
      std::lock_guard<std::mutex> lock(m);
      if (cached + b <= cacheLimit) {
        cache.emplace(b, p);
        cached += b;
        return;
      }
    }
    std::free(p);
  }

  void clear() {
    std::lock_guard<std::mutex> lock(m);
    for (auto& [size, p] : cache) std::free(p);
    cache.clear();
    cached = 0;
  }
};

Allocator& allocator() {
  static Allocator* a = new Allocator();
  return *a;
}

}  // namespace

namespace memory {
size_t activeMemory() { return allocator().active.load(); }
size_t cacheMemory() {
  std::lock_guard<std::mutex> lock(allocator().m);
  return allocator().cached;
}
size_t peakMemory() { return allocator().peak.load(); }
void resetPeakMemory() { allocator().peak.store(allocator().active.load()); }
void clearCache() { allocator().clear(); }
size_t setCacheLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(allocator().m);
  return std::exchange(allocator().cacheLimit, bytes);
}
size_t setMemoryLimit(size_t bytes) { return std::exchange(allocator().memoryLimit, bytes); }
size_t memoryLimit() { return allocator().memoryLimit; }
size_t setWiredLimit(size_t bytes) { return std::exchange(allocator().wiredLimit, bytes); }
}  // namespace memory

Storage::~Storage() {
  if (!owner && data) allocator().put(data, nbytes);
}

std::shared_ptr<Storage> Storage::allocate(size_t nbytes) {
  auto s = std::make_shared<Storage>();
  s->data = allocator().get(nbytes);
  s->nbytes = nbytes;
  return s;
}

std::shared_ptr<Storage> Storage::borrow(void* data, size_t nbytes, std::shared_ptr<const void> owner) {
  auto s = std::make_shared<Storage>();
  s->data = data;
  s->nbytes = nbytes;
  s->owner = owner ? std::move(owner) : std::shared_ptr<const void>(data, [](const void*) {});
  return s;
}

Strides rowMajorStrides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

int64_t shapeSize(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string toString(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

Array Array::scalar(const void* v, Dtype t, bool weak) {
  Array a = fromBytes(v, {}, t);
  a.weak_ = weak;
  return a;
}

Array withWeak(Array a, bool weak) {
  a.weak_ = weak;
  return a;
}

Array::Array(float v) : Array(scalar(&v, Dtype::Float32, true)) {}
Array::Array(double v) {
  float f = static_cast<float>(v);
  *this = scalar(&f, Dtype::Float32, true);
}
Array::Array(int v) {
  int32_t i = v;
  *this = scalar(&i, Dtype::Int32, true);
}
Array::Array(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) {
    int32_t i = static_cast<int32_t>(v);
    *this = scalar(&i, Dtype::Int32, true);
  } else {
    *this = scalar(&v, Dtype::Int64, true);
  }
}
Array::Array(bool v) {
  bool b = v;
  *this = scalar(&b, Dtype::Bool, true);
}
Array::Array(uint32_t v) { *this = scalar(&v, Dtype::UInt32, false); }

Array Array::fromBytes(const void* bytes, Shape shape, Dtype dtype) {
  for (int64_t d : shape)
    if (d < 0) throw Error(MlxErrc::kInvalidArgument, "[array] negative dimension in " + toString(shape));
  Array a = empty(std::move(shape), dtype);
  if (a.nbytes()) std::memcpy(a.rawData(), bytes, a.nbytes());
  return a;
}

Array Array::empty(Shape shape, Dtype dtype) {
  Array a;
  a.dtype_ = dtype;
  a.strides_ = rowMajorStrides(shape);
  a.shape_ = std::move(shape);
  a.storage_ = Storage::allocate(a.nbytes());
  return a;
}

Array Array::unallocated(Shape shape, Dtype dtype) {
  Array a;
  a.dtype_ = dtype;
  a.strides_ = rowMajorStrides(shape);
  a.shape_ = std::move(shape);
  return a;
}

Array Array::view(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype) {
  Array a;
  a.storage_ = std::move(storage);
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  a.offset_ = offset;
  a.dtype_ = dtype;
  return a;
}

int64_t Array::shape(int axis) const {
  int n = ndim();
  int ax = axis < 0 ? axis + n : axis;
  if (ax < 0 || ax >= n)
    throw Error(MlxErrc::kInvalidArgument,
                "[shape] axis " + std::to_string(axis) + " is out of range for " + std::to_string(n) + " dimensions");
  return shape_[ax];
}

int64_t Array::size() const { return shapeSize(shape_); }

bool Array::isContiguous() const {
  int64_t acc = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 1) continue;
    if (strides_[i] != acc) return false;
    acc *= shape_[i];
  }
  return true;
}

void* Array::rawData() const {
  if (!storage_)
    throw Error(MlxErrc::kUnallocated, describe());
  return static_cast<char*>(storage_->data) + offset_ * static_cast<int64_t>(itemSize(dtype_));
}

std::string Array::describe() const { return std::string(name(dtype_)) + toString(shape_); }

template <class T>
T Array::item() const {
  if (size() != 1)
    throw Error(MlxErrc::kInvalidArgument, "[item] can only be called on arrays of size 1, not " + describe());
  return astype(*this, DtypeOf<T>::value).template data<T>()[0];
}

template <class T>
std::vector<T> Array::toVector() const {
  Array c = contiguous(astype(*this, DtypeOf<T>::value));
  const T* p = c.data<T>();
  return std::vector<T>(p, p + c.size());
}

void Array::assign(const Array& src) { copyInto(*this, src); }

#define MLX_INSTANTIATE(T)                      \
  template T Array::item<T>() const;            \
  template std::vector<T> Array::toVector<T>() const;
MLX_INSTANTIATE(bool)
MLX_INSTANTIATE(uint8_t)
MLX_INSTANTIATE(uint32_t)
MLX_INSTANTIATE(int32_t)
MLX_INSTANTIATE(int64_t)
MLX_INSTANTIATE(Float16)
MLX_INSTANTIATE(BFloat16)
MLX_INSTANTIATE(float)
#undef MLX_INSTANTIATE

}  // namespace mlx
