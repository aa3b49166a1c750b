#pragma once
// Element types of the array library, their sizes and names, MLX's type promotion, and the two
// 16-bit float storage types. float16 and bfloat16 are storage only: arithmetic on them happens in
// float32 and rounds to nearest even on the way back.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mlx {

enum class Dtype : uint8_t { Bool, UInt8, UInt32, Int32, Int64, Float16, BFloat16, Float32 };

inline constexpr Dtype bool_ = Dtype::Bool;
inline constexpr Dtype uint8 = Dtype::UInt8;
inline constexpr Dtype uint32 = Dtype::UInt32;
inline constexpr Dtype int32 = Dtype::Int32;
inline constexpr Dtype int64 = Dtype::Int64;
inline constexpr Dtype float16 = Dtype::Float16;
inline constexpr Dtype bfloat16 = Dtype::BFloat16;
inline constexpr Dtype float32 = Dtype::Float32;

size_t itemSize(Dtype t);
std::string_view name(Dtype t);  // "float32", "bfloat16", ...
bool isFloating(Dtype t);
bool isInteger(Dtype t);          // excludes bool
bool isUnsigned(Dtype t);

// MLX's promotion of two arrays (bool yields, f16 with bf16 gives f32, the float wins over any
// integer, uint32 with a signed integer gives int64).
Dtype promoteTypes(Dtype a, Dtype b);

// IEEE half precision, stored as bits.
struct Float16 {
  uint16_t bits = 0;
  Float16() = default;
  explicit Float16(float f);
  operator float() const;
};

// bfloat16: the upper half of a float32; conversion rounds to nearest even, NaN becomes 0x7FC0.
struct BFloat16 {
  uint16_t bits = 0;
  BFloat16() = default;
  explicit BFloat16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
      bits = 0x7FC0;
    } else {
      u += 0x7FFFu + ((u >> 16) & 1u);
      bits = static_cast<uint16_t>(u >> 16);
    }
  }
  operator float() const {
    uint32_t u = static_cast<uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
};

float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

inline Float16::Float16(float f) : bits(floatToHalf(f)) {}
inline Float16::operator float() const { return halfToFloat(bits); }

// Compile-time mapping from C++ element type to Dtype.
template <class T> struct DtypeOf;
template <> struct DtypeOf<bool> { static constexpr Dtype value = Dtype::Bool; };
template <> struct DtypeOf<uint8_t> { static constexpr Dtype value = Dtype::UInt8; };
template <> struct DtypeOf<uint32_t> { static constexpr Dtype value = Dtype::UInt32; };
template <> struct DtypeOf<int32_t> { static constexpr Dtype value = Dtype::Int32; };
template <> struct DtypeOf<int64_t> { static constexpr Dtype value = Dtype::Int64; };
template <> struct DtypeOf<Float16> { static constexpr Dtype value = Dtype::Float16; };
template <> struct DtypeOf<BFloat16> { static constexpr Dtype value = Dtype::BFloat16; };
template <> struct DtypeOf<float> { static constexpr Dtype value = Dtype::Float32; };

}  // namespace mlx
