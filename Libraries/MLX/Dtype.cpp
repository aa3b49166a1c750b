#include "MLX/Dtype.hpp"

#include <immintrin.h>

namespace mlx {

size_t itemSize(Dtype t) {
  switch (t) {
    case Dtype::Bool:
    case Dtype::UInt8: return 1;
    case Dtype::Float16:
    case Dtype::BFloat16: return 2;
    case Dtype::UInt32:
    case Dtype::Int32:
    case Dtype::Float32: return 4;
    case Dtype::Int64: return 8;
  }
  return 0;
}

std::string_view name(Dtype t) {
  switch (t) {
    case Dtype::Bool: return "bool";
    case Dtype::UInt8: return "uint8";
    case Dtype::UInt32: return "uint32";
    case Dtype::Int32: return "int32";
    case Dtype::Int64: return "int64";
    case Dtype::Float16: return "float16";
    case Dtype::BFloat16: return "bfloat16";
    case Dtype::Float32: return "float32";
  }
  return "?";
}

bool isFloating(Dtype t) { return t == Dtype::Float16 || t == Dtype::BFloat16 || t == Dtype::Float32; }
bool isInteger(Dtype t) {
  return t == Dtype::UInt8 || t == Dtype::UInt32 || t == Dtype::Int32 || t == Dtype::Int64;
}
bool isUnsigned(Dtype t) { return t == Dtype::UInt8 || t == Dtype::UInt32; }

namespace {
int intBits(Dtype t) {
  switch (t) {
    case Dtype::UInt8: return 8;
    case Dtype::UInt32:
    case Dtype::Int32: return 32;
    case Dtype::Int64: return 64;
    default: return 0;
  }
}
}  // namespace

Dtype promoteTypes(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::Bool) return b;
  if (b == Dtype::Bool) return a;
  if (isFloating(a) || isFloating(b)) {
    if (!isFloating(a)) return b;
    if (!isFloating(b)) return a;
    return Dtype::Float32;  // f16 with bf16, or either with f32
  }
  // Both integers.
  bool ua = isUnsigned(a), ub = isUnsigned(b);
  if (ua == ub) return intBits(a) >= intBits(b) ? a : b;
  Dtype u = ua ? a : b, s = ua ? b : a;
  // An unsigned type needs a signed type twice as wide.
  int need = intBits(u) * 2;
  if (intBits(s) >= need) return s;
  if (need <= 32) return Dtype::Int32;
  return Dtype::Int64;
}

float halfToFloat(uint16_t h) { return _cvtsh_ss(h); }
uint16_t floatToHalf(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

}  // namespace mlx
