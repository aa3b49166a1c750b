#pragma once
// mlx::Array: an n-dimensional view (shape, element strides, element offset, dtype) over shared
// storage. Evaluation is eager: every operation has finished when it returns, so eval() and
// asyncEval() are synchronisation points only. Views (reshape of contiguous data, transpose,
// slice, broadcast) share storage; operations never write into their inputs, except assign(),
// which writes into the viewed memory on purpose (caches fill preallocated buffers with it).
//
// Scalars converted implicitly (`x * 2.0f`, `x + 1`) are "weak": they take the array's dtype when
// their kind fits it (bf16 * 2.0 stays bf16, int8 + 1 stays int8), as MLX's Python front end does.
// An array may also be unallocated: it has a shape and dtype but no memory until a checkpoint
// fills it (see nn::Module::update); reading one throws.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "MLX/Dtype.hpp"
#include "MLX/Error.hpp"

namespace mlx {

namespace autograd {
struct Node;
}

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;

// A block of memory owned by the library's allocator or by an outside owner (a mapped file).
struct Storage {
  void* data = nullptr;
  size_t nbytes = 0;
  std::shared_ptr<const void> owner;  // set when the memory belongs to someone else
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage();
  static std::shared_ptr<Storage> allocate(size_t nbytes);
  static std::shared_ptr<Storage> borrow(void* data, size_t nbytes, std::shared_ptr<const void> owner);
};

class Array {
 public:
  Array() = default;  // no shape, no storage: only for default-constructed members
  Array(float v);     // weak scalars
  Array(double v);
  Array(int v);
  Array(int64_t v);
  Array(bool v);
  Array(uint32_t v);

  // Row-major copy of `values` with the given shape (size must match).
  template <class T>
  Array(std::initializer_list<T> values, Shape shape) : Array(fromData(values.begin(), std::move(shape))) {}
  template <class T>
  static Array fromData(const T* values, Shape shape) {
    return fromBytes(values, std::move(shape), DtypeOf<T>::value);
  }
  template <class T>
  static Array fromVector(const std::vector<T>& values, Shape shape) {
    return fromBytes(values.data(), std::move(shape), DtypeOf<T>::value);
  }
  static Array fromBytes(const void* bytes, Shape shape, Dtype dtype);
  // New contiguous array with uninitialised contents.
  static Array empty(Shape shape, Dtype dtype);
  // Shape and dtype only; memory comes later (assignment of a loaded array).
  static Array unallocated(Shape shape, Dtype dtype);
  // View over existing storage (used by the safetensors reader and the kernels).
  static Array view(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype);

  const Shape& shape() const { return shape_; }
  int64_t shape(int axis) const;  // negative axes count from the end
  const Strides& strides() const { return strides_; }
  int64_t offset() const { return offset_; }
  int ndim() const { return static_cast<int>(shape_.size()); }
  int64_t size() const;
  size_t nbytes() const { return static_cast<size_t>(size()) * itemSize(dtype_); }
  size_t itemsize() const { return itemSize(dtype_); }
  Dtype dtype() const { return dtype_; }
  bool isWeak() const { return weak_; }
  bool isAllocated() const { return storage_ != nullptr; }
  bool isContiguous() const;  // row-major, no gaps (size-1 axes may have any stride)
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // Pointer to element [0, 0, ...]; throws if unallocated.
  template <class T> T* data() { return static_cast<T*>(rawData()); }
  template <class T> const T* data() const { return static_cast<const T*>(rawData()); }
  void* rawData() const;

  // Value of a one-element array converted to T.
  template <class T> T item() const;
  // All elements in row-major order, converted to T.
  template <class T> std::vector<T> toVector() const;

  // Writes `src` (broadcast to this shape, converted to this dtype) into the viewed memory.
  void assign(const Array& src);
  // Replaces this array's identity by `other` (keeps nothing of the old one).
  void set(const Array& other) { *this = other; }

  void eval() const {}
  std::string describe() const;  // "float32[2, 3]"

  // While a gradient is taken (Autograd.hpp): how this value came from the parameters. Null
  // otherwise, and on every array that does not depend on them.
  const std::shared_ptr<autograd::Node>& gradNode() const { return node_; }
  void setGradNode(std::shared_ptr<autograd::Node> node) { node_ = std::move(node); }

 private:
  std::shared_ptr<Storage> storage_;
  Shape shape_;
  Strides strides_;
  int64_t offset_ = 0;
  Dtype dtype_ = Dtype::Float32;
  bool weak_ = false;
  std::shared_ptr<autograd::Node> node_;

  static Array scalar(const void* v, Dtype t, bool weak);
  friend Array withWeak(Array a, bool weak);
};

Strides rowMajorStrides(const Shape& shape);
int64_t shapeSize(const Shape& shape);
std::string toString(const Shape& shape);  // "[2, 3]"

// Synchronisation points: the library is eager, so they only exist for the API's shape.
inline void eval(const Array&) {}
inline void eval(std::span<const Array>) {}
inline void asyncEval(const Array&) {}
inline void asyncEval(std::span<const Array>) {}

}  // namespace mlx
