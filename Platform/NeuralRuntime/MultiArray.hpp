#pragma once
// N-dimensional arrays of Float16, Float32, Float64 or Int32 with element strides.
//
// A MultiArray is a handle: copies refer to the same array (same memory, same shape), as the
// callers expect when they pool arrays, hand outputs on as inputs, or let a model write into an
// array they hold. `isSameObject` tells whether two handles refer to one array.
//
// Strides count elements, not bytes, and may be padded (rows rounded up to 16 elements is the
// common case). Linear indices used by `at`/`set` and the bulk helpers are logical row-major
// positions (0 ..< count()), mapped through the strides; `dataPointer()` is the raw start of the
// memory for callers that work on the layout directly.
//
// Memory: arrays made by the shape constructor own a zero-filled, 64-byte aligned buffer. Arrays
// over caller memory call the deallocator (if any) when the last handle goes; without one the
// caller keeps the memory alive. Views keep their source's memory alive.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::nn {

#ifdef __FLT16_MANT_DIG__
using Float16 = _Float16;
#else
// Compilers without _Float16 on this processor (clang before 15): IEEE binary16 storage that
// converts through float, rounding to nearest even.
class Float16 {
 public:
  Float16() = default;
  Float16(float value) : bits_(fromFloat(value)) {}  // NOLINT: converts like the built-in type
  operator float() const { return toFloat(bits_); }

 private:
  static std::uint16_t fromFloat(float value) {
    std::uint32_t x = 0;
    std::memcpy(&x, &value, sizeof x);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t magnitude = x & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u);  // NaN
    if (magnitude >= 0x47800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow, infinity
    if (magnitude < 0x38800000u) {  // below the smallest normal half: subnormal or zero
      if (magnitude < 0x33000000u) return sign;
      const std::uint32_t mantissa = (magnitude & 0x007FFFFFu) | 0x00800000u;
      const unsigned shift = 126u - (magnitude >> 23);  // 14..24: half units are 2^-24
      std::uint32_t half = mantissa >> shift;
      const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
      const std::uint32_t midpoint = 1u << (shift - 1);
      if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
      return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = ((magnitude >> 13) - (112u << 10));
    const std::uint32_t rest = magnitude & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
    return static_cast<std::uint16_t>(sign | half);
  }
  static float toFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t x;
    if (exponent == 0x1Fu) {
      x = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
      x = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
      x = sign;
    } else {  // subnormal: normalise
      std::uint32_t e = 113;
      while (!(mantissa & 0x400u)) {
        mantissa <<= 1;
        --e;
      }
      x = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float out;
    std::memcpy(&out, &x, sizeof out);
    return out;
  }
  std::uint16_t bits_ = 0;
};
static_assert(sizeof(Float16) == 2);
#endif

// The model format's numeric codes: 0x10000 | bits for floats, 0x20000 | bits for integers.
enum class MultiArrayDataType : int32_t { float16 = 65552, float32 = 65568, float64 = 65600, int32 = 131104 };

// Bytes per element: 2, 4, 8, 4.
std::size_t elementSize(MultiArrayDataType type);
// "float16", "float32", "float64", "int32" (the descriptor's spelling).
std::string_view dataTypeName(MultiArrayDataType type);

class MultiArray {
 public:
  using Deallocator = std::function<void(void* data)>;

  // An empty Float32 array of shape (0), with no memory.
  MultiArray();
  // A dense row-major array, zero-filled, over a 64-byte aligned buffer it owns. Throws
  // ModelError(kBadArray) "Unsupported data type" for a code other than the four.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType);
  // The same with every element set to `initialValue` when its type is exactly the element type
  // (Float16, float, double, int32_t); a value of any other type (a double for a float array,
  // say) leaves the elements zero.
  template <class T>
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, const T& initialValue);
  // An array over caller memory with the given element strides. `deallocator` runs once, with
  // `data`, when the last handle goes; pass none to borrow memory the caller keeps alive.
  // Throws ModelError(kBadArray) for negative sizes or strides, a rank mismatch or an extent that
  // overflows; the deallocator has then already been called, so the memory is never leaked (and
  // must not be freed again by the caller).
  MultiArray(void* data, std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides,
             Deallocator deallocator = nullptr);

  // An array over `source`'s memory starting `elementOffset` elements after its data pointer.
  // Empty `strides` means dense row-major. Throws ModelError(kBadArray) when the view would reach
  // outside the elements the source spans. The view keeps the source's memory alive.
  static MultiArray view(const MultiArray& source, int64_t elementOffset, std::vector<int64_t> shape,
                         std::vector<int64_t> strides = {});

  const std::vector<int64_t>& shape() const;
  const std::vector<int64_t>& strides() const;
  MultiArrayDataType dataType() const;
  int64_t count() const;  // product of the shape
  void* dataPointer() const;
  // Elements from the data pointer up to and including the last addressed one.
  int64_t extent() const;
  // True when the strides are the dense row-major ones for the shape.
  bool isContiguous() const;
  bool isSameObject(const MultiArray& other) const;
  // Follows this array object (not its memory): expires when the last handle to it goes. Lets a
  // model keep work tied to an array its caller passes step after step.
  std::weak_ptr<const void> lifetime() const;
  // Whether two lifetimes follow the same array object (also once it has gone).
  static bool sameLifetime(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  // Typed raw access; throws ModelError(kBadArray) when T does not match the data type.
  template <class T>
  T* data() const;

  // Element offset (from the data pointer) of logical row-major position `linearIndex`.
  int64_t elementOffset(int64_t linearIndex) const;
  int64_t elementOffset(std::span<const int64_t> indices) const;

  // Element reads and writes, converting through double. Indices are checked (kBadArray).
  double at(int64_t linearIndex) const;
  double at(std::initializer_list<int64_t> indices) const;
  void set(int64_t linearIndex, double value) const;
  void set(std::initializer_list<int64_t> indices, double value) const;

  // Every element in logical row-major order, converted.
  std::vector<float> toFloatVector() const;
  std::vector<int32_t> toInt32Vector() const;
  std::vector<double> toDoubleVector() const;

  // Writes values in logical row-major order through the strides, converting. The number of
  // values must equal count() (kBadArray otherwise). Padding is left untouched.
  void assign(std::span<const float> values) const;
  void assign(std::span<const int32_t> values) const;
  // Copies another array's elements (same count, any shape, strides or type) in logical order.
  // Safe when both share memory only if their layouts are identical.
  void copyFrom(const MultiArray& source) const;
  // Sets every element (padding untouched).
  void fill(double value) const;

  // An Int32 array of `dims` dimensions, all 1 but the last, which holds `values` in order.
  // Throws kBadArray for `dims` below 1 (or above the largest rank) or a value outside 32 bits.
  static MultiArray from(std::span<const int64_t> values, int64_t dims = 1);
  // The sum of index x stride over the tuple, with the array's own strides unless others are
  // given; an empty tuple gives 0. Throws kBadArray for a tuple longer than the strides and, with
  // the array's own strides, for an index outside the shape.
  int64_t linearOffset(std::span<const int64_t> index, std::optional<std::span<const int64_t>> strides = std::nullopt) const;
  // Writes `value` at the linearOffset of each tuple (a tuple may name only the leading
  // dimensions). T must be the element type (kBadArray otherwise).
  template <class T>
  void fill(const std::vector<std::vector<int64_t>>& indexes, T value) const;
  // For an array of shape [1, 1, n]: writes `value` at positions [begin, end) of the last
  // dimension. Throws kBadArray for another shape or a range outside n.
  void fillLastDimension(int64_t begin, int64_t end, Float16 value) const;

  // "1x640x1".
  std::string shapeString() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Dense row-major strides for a shape.
std::vector<int64_t> denseStrides(std::span<const int64_t> shape);

namespace detail {
template <class T>
constexpr MultiArrayDataType dataTypeOf();
template <> constexpr MultiArrayDataType dataTypeOf<Float16>() { return MultiArrayDataType::float16; }
template <> constexpr MultiArrayDataType dataTypeOf<float>() { return MultiArrayDataType::float32; }
template <> constexpr MultiArrayDataType dataTypeOf<double>() { return MultiArrayDataType::float64; }
template <> constexpr MultiArrayDataType dataTypeOf<int32_t>() { return MultiArrayDataType::int32; }
[[noreturn]] void throwTypeMismatch(MultiArrayDataType have, MultiArrayDataType want);
}  // namespace detail

template <class T>
MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, const T& initialValue)
    : MultiArray(std::move(shape), dataType) {
  if constexpr (std::is_same_v<T, Float16> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
                std::is_same_v<T, int32_t>) {
    if (dataType == detail::dataTypeOf<T>()) fill(static_cast<double>(initialValue));
  }
}

template <class T>
T* MultiArray::data() const {
  constexpr MultiArrayDataType want = detail::dataTypeOf<std::remove_const_t<T>>();
  if (dataType() != want) detail::throwTypeMismatch(dataType(), want);
  return static_cast<T*>(dataPointer());
}

template <class T>
void MultiArray::fill(const std::vector<std::vector<int64_t>>& indexes, T value) const {
  T* elements = data<T>();
  for (const auto& index : indexes) elements[linearOffset(index)] = value;
}

}  // namespace platform::nn
