// Element-wise operations: conversion and copy, unary and binary maps, where, clip.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/kernels/Kernels.hpp"
#include "MLX/kernels/Loops.hpp"

namespace mlx {

using detail::dispatch;
using detail::NdLoop;
using detail::store;
using detail::Val;

namespace detail {
Strides broadcastStrides(const Array& a, const Shape& shape) {
  Strides s(shape.size(), 0);
  const int off = static_cast<int>(shape.size()) - a.ndim();
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] == shape[i + off]) {
      s[i + off] = a.shape()[i] == 1 ? 0 : a.strides()[i];
    } else if (a.shape()[i] != 1) {
      throw Error(MlxErrc::kInvalidArgument,
                  "[broadcast] shape " + toString(a.shape()) + " cannot be broadcast to " + toString(shape));
    }
  }
  return s;
}
}  // namespace detail

namespace {

template <class Tin, class Tout>
void convertLoop(const NdLoop<2>& loop, const Tin* src, Tout* dst) {
  loop.parallel([&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& st) {
    const Tin* s = src + off[0];
    Tout* d = dst + off[1];
    if constexpr (std::is_same_v<Tin, Tout>) {
      if (st[0] == 1 && st[1] == 1) {
        std::memcpy(d, s, n * sizeof(Tin));
        return;
      }
      for (int64_t i = 0; i < n; ++i) d[i * st[1]] = s[i * st[0]];
    } else {
      for (int64_t i = 0; i < n; ++i) {
        auto v = static_cast<Val<Tin>>(s[i * st[0]]);
        if constexpr (std::is_same_v<Tout, bool>) {
          d[i * st[1]] = v != Val<Tin>(0);
        } else if constexpr (std::is_floating_point_v<Val<Tin>> && std::is_integral_v<Tout>) {
          d[i * st[1]] = std::isfinite(v) ? static_cast<Tout>(v) : Tout(0);
        } else {
          d[i * st[1]] = store<Tout>(v);
        }
      }
    }
  });
}

void copyConvert(const Array& src, const Strides& srcStrides, Array& dst) {
  NdLoop<2> loop(dst.shape(), {srcStrides, dst.strides()});
  dispatch(src.dtype(), [&](auto a) {
    using Tin = decltype(a);
    dispatch(dst.dtype(), [&](auto b) {
      using Tout = decltype(b);
      convertLoop<Tin, Tout>(loop, src.data<Tin>(), dst.data<Tout>());
    });
  });
}

}  // namespace

Array astype(const Array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  Array out = Array::empty(a.shape(), dtype);
  copyConvert(a, a.strides(), out);
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a}, [](const Array& g) { return autograd::Cotangents{g}; });
}

Array contiguous(const Array& a) {
  if (a.isContiguous()) return a;
  return copy(a);
}

Array copy(const Array& a) {
  Array out = Array::empty(a.shape(), a.dtype());
  copyConvert(a, a.strides(), out);
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a}, [](const Array& g) { return autograd::Cotangents{g}; });
}

void copyInto(Array& dst, const Array& src) {
  copyConvert(src, detail::broadcastStrides(src, dst.shape()), dst);
}

// ---------------------------------------------------------------- promotion

namespace {

Dtype weakPromote(Dtype strong, const Array& weak) {
  Dtype w = weak.dtype();
  if (w == Dtype::Bool) return strong;
  if (isFloating(w)) return isFloating(strong) ? strong : Dtype::Float32;
  if (strong == Dtype::Bool) return w == Dtype::Int64 ? Dtype::Int64 : Dtype::Int32;
  if (isInteger(strong)) {
    int64_t v = weak.item<int64_t>();
    int64_t lo = 0, hi = 0;
    switch (strong) {
      case Dtype::UInt8: lo = 0; hi = 255; break;
      case Dtype::UInt32: lo = 0; hi = 4294967295LL; break;
      case Dtype::Int32: lo = INT32_MIN; hi = INT32_MAX; break;
      default: lo = INT64_MIN; hi = INT64_MAX; break;
    }
    if (v < lo || v > hi)
      throw Error(MlxErrc::kInvalidArgument, "Converting " + std::to_string(v) + " to " +
                                                 std::string(name(strong)) + " would result in overflow");
  }
  return strong;
}

Dtype resultType(const Array& a, const Array& b) {
  if (a.isWeak() && !b.isWeak()) return weakPromote(b.dtype(), a);
  if (b.isWeak() && !a.isWeak()) return weakPromote(a.dtype(), b);
  return promoteTypes(a.dtype(), b.dtype());
}

Dtype floatOf(Dtype t) { return isFloating(t) ? t : Dtype::Float32; }

// ---------------------------------------------------------------- unary

template <class Op>
Array unary(const Array& a, Dtype outType, Op op) {
  Array in = astype(a, outType);
  Array out = Array::empty(a.shape(), outType);
  NdLoop<2> loop(a.shape(), {in.strides(), out.strides()});
  dispatch(outType, [&](auto tag) {
    using T = decltype(tag);
    const T* s = in.data<T>();
    T* d = out.data<T>();
    loop.parallel([&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& st) {
      const T* x = s + off[0];
      T* y = d + off[1];
      if (st[0] == 1) {
        for (int64_t i = 0; i < n; ++i) y[i] = store<T>(op(static_cast<Val<T>>(x[i])));
      } else {
        for (int64_t i = 0; i < n; ++i) y[i] = store<T>(op(static_cast<Val<T>>(x[i * st[0]])));
      }
    });
  });
  return out;
}

// A float map with a vector kernel: the input is brought to contiguous float32 and mapped in
// blocks, split across the pool when large; 16-bit results are rounded once at the end, as the
// scalar path does.
Array unaryKernel(const Array& a, void (*kernel)(const float*, float*, int64_t)) {
  const Dtype outType = floatOf(a.dtype());
  Array in = contiguous(astype(a, Dtype::Float32));
  Array out = Array::empty(a.shape(), Dtype::Float32);
  const float* x = in.data<float>();
  float* y = out.data<float>();
  constexpr int64_t kBlock = 8192;
  const int64_t n = in.size();
  if (n <= kBlock) {
    kernel(x, y, n);
  } else {
    parallelFor((n + kBlock - 1) / kBlock, 1, [&](int64_t b, int64_t e) {
      const int64_t lo = b * kBlock, hi = std::min(n, e * kBlock);
      kernel(x + lo, y + lo, hi - lo);
    });
  }
  return astype(out, outType);
}

template <class Op>
Array unaryPredicate(const Array& a, Op op) {
  Array out = Array::empty(a.shape(), Dtype::Bool);
  NdLoop<2> loop(a.shape(), {a.strides(), out.strides()});
  dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* s = a.data<T>();
    bool* d = out.data<bool>();
    loop.parallel([&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& st) {
      for (int64_t i = 0; i < n; ++i) d[off[1] + i] = op(static_cast<Val<T>>(s[off[0] + i * st[0]]));
    });
  });
  return out;
}

// `out` = f(a) carrying the gradient g * f'(a), with f' given from the input and the result.
template <class Derivative>
Array withDerivative(Array out, const Array& a, Derivative derivative) {
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a}, [x = autograd::detached(a), y = autograd::detached(out), derivative](const Array& g) {
    return autograd::Cotangents{multiply(g, derivative(x, y))};
  });
}

}  // namespace

#define MLX_FLOAT_UNARY(fname, expr)                                                   \
  Array fname(const Array& a) {                                                        \
    return unary(a, floatOf(a.dtype()), [](auto xin) { const float x = static_cast<float>(xin); return static_cast<float>(expr); }); \
  }
// The same with the derivative `grad`, written over the input x and the result y.
#define MLX_FLOAT_UNARY_GRAD(fname, expr, grad)                                                          \
  Array fname(const Array& a) {                                                                          \
    Array out = unary(a, floatOf(a.dtype()), [](auto xin) { const float x = static_cast<float>(xin); return static_cast<float>(expr); }); \
    return withDerivative(out, a, [](const Array& x, const Array& y) { (void)x; (void)y; return grad; });     \
  }

MLX_FLOAT_UNARY_GRAD(sqrt, std::sqrt(x), divide(Array(0.5f), y))
MLX_FLOAT_UNARY_GRAD(rsqrt, 1.0f / std::sqrt(x), multiply(Array(-0.5f), multiply(y, square(y))))
MLX_FLOAT_UNARY_GRAD(reciprocal, 1.0f / x, negative(square(y)))
Array exp(const Array& a) {
  return withDerivative(unaryKernel(a, kernels::exp), a, [](const Array&, const Array& y) { return y; });
}
MLX_FLOAT_UNARY_GRAD(expm1, std::expm1(x), add(y, Array(1.0f)))
MLX_FLOAT_UNARY_GRAD(log, std::log(x), reciprocal(x))
MLX_FLOAT_UNARY_GRAD(log1p, std::log1p(x), reciprocal(add(x, Array(1.0f))))
MLX_FLOAT_UNARY(log2, std::log2(x))
MLX_FLOAT_UNARY_GRAD(sin, std::sin(x), cos(x))
MLX_FLOAT_UNARY_GRAD(cos, std::cos(x), negative(sin(x)))
MLX_FLOAT_UNARY_GRAD(tanh, std::tanh(x), subtract(Array(1.0f), square(y)))
MLX_FLOAT_UNARY_GRAD(erf, std::erf(x), multiply(Array(1.1283791670955126f), exp(negative(square(x)))))
Array sigmoid(const Array& a) {
  return withDerivative(unaryKernel(a, kernels::sigmoid), a,
                        [](const Array&, const Array& y) { return multiply(y, subtract(Array(1.0f), y)); });
}
Array silu(const Array& a) {
  return withDerivative(unaryKernel(a, kernels::silu), a, [](const Array& x, const Array&) {
    Array s = sigmoid(x);
    return multiply(s, add(Array(1.0f), multiply(x, subtract(Array(1.0f), s))));
  });
}
// d/dx x Phi(x) = Phi(x) + x phi(x)
MLX_FLOAT_UNARY_GRAD(gelu, 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)),
                     add(multiply(Array(0.5f), add(Array(1.0f), erf(multiply(x, Array(0.70710678118654752f))))),
                         multiply(x, multiply(Array(0.3989422804014327f), exp(multiply(Array(-0.5f), square(x)))))))
Array geluApprox(const Array& a) {
  Array out = unary(a, floatOf(a.dtype()), [](auto xin) {
    const float x = static_cast<float>(xin);
    return static_cast<float>(0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x))));
  });
  return withDerivative(out, a, [](const Array& x, const Array&) {
    const Array x2 = square(x);
    const Array t = tanh(multiply(Array(0.7978845608f), add(x, multiply(Array(0.044715f), multiply(x2, x)))));
    const Array du = multiply(Array(0.7978845608f), add(Array(1.0f), multiply(Array(3 * 0.044715f), x2)));
    return add(multiply(Array(0.5f), add(Array(1.0f), t)),
               multiply(multiply(Array(0.5f), x), multiply(subtract(Array(1.0f), square(t)), du)));
  });
}
MLX_FLOAT_UNARY_GRAD(softplus, std::max(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))), sigmoid(x))
#undef MLX_FLOAT_UNARY
#undef MLX_FLOAT_UNARY_GRAD

Array abs(const Array& a) {
  Array out = unary(a, a.dtype(), [](auto x) {
    if constexpr (std::is_unsigned_v<decltype(x)>) return x;
    else return x < 0 ? -x : x;
  });
  return withDerivative(out, a, [](const Array& x, const Array&) { return sign(x); });
}
Array negative(const Array& a) {
  if (a.dtype() == Dtype::Bool) throw Error(MlxErrc::kInvalidArgument, "[negative] Not supported for bool");
  Array out = unary(a, a.dtype(), [](auto x) { return static_cast<decltype(x)>(-x); });
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a}, [](const Array& g) { return autograd::Cotangents{negative(g)}; });
}
Array sign(const Array& a) {
  return unary(a, a.dtype(), [](auto x) {
    using V = decltype(x);
    return static_cast<V>((V(0) < x) - (x < V(0)));
  });
}
Array square(const Array& a) {
  Array out = unary(a, a.dtype(), [](auto x) { return static_cast<decltype(x)>(x * x); });
  return withDerivative(out, a, [](const Array& x, const Array&) { return multiply(x, Array(2.0f)); });
}
Array relu(const Array& a) {
  Array out = unary(a, a.dtype(), [](auto x) { return x > decltype(x)(0) ? x : decltype(x)(0); });
  return withDerivative(out, a, [](const Array& x, const Array&) { return astype(greater(x, Array(0.0f)), x.dtype()); });
}
Array floor(const Array& a) {
  if (!isFloating(a.dtype())) return a;
  return unary(a, a.dtype(), [](auto x) { return std::floor(x); });
}
Array ceil(const Array& a) {
  if (!isFloating(a.dtype())) return a;
  return unary(a, a.dtype(), [](auto x) { return std::ceil(x); });
}
Array round(const Array& a) {
  if (!isFloating(a.dtype())) return a;
  return unary(a, a.dtype(), [](auto x) { return std::nearbyint(x); });
}
Array logicalNot(const Array& a) {
  return unaryPredicate(a, [](auto x) { return x == decltype(x)(0); });
}
Array isnan(const Array& a) {
  return unaryPredicate(a, [](auto x) {
    if constexpr (std::is_floating_point_v<decltype(x)>) return std::isnan(x);
    else return false;
  });
}
Array isinf(const Array& a) {
  return unaryPredicate(a, [](auto x) {
    if constexpr (std::is_floating_point_v<decltype(x)>) return std::isinf(x);
    else return false;
  });
}

// ---------------------------------------------------------------- binary

namespace {

template <class T, class R, class Op>
void binaryLoop(const NdLoop<3>& loop, const T* pa, const T* pb, R* po, Op op) {
  loop.parallel([&](const std::array<int64_t, 3>& off, int64_t n, const std::array<int64_t, 3>& st) {
    const T* x = pa + off[0];
    const T* y = pb + off[1];
    R* z = po + off[2];
    if (st[0] == 1 && st[1] == 1) {
      for (int64_t i = 0; i < n; ++i) z[i] = store<R>(op(static_cast<Val<T>>(x[i]), static_cast<Val<T>>(y[i])));
    } else if (st[0] == 1 && st[1] == 0) {
      const Val<T> v = static_cast<Val<T>>(*y);
      for (int64_t i = 0; i < n; ++i) z[i] = store<R>(op(static_cast<Val<T>>(x[i]), v));
    } else if (st[0] == 0 && st[1] == 1) {
      const Val<T> v = static_cast<Val<T>>(*x);
      for (int64_t i = 0; i < n; ++i) z[i] = store<R>(op(v, static_cast<Val<T>>(y[i])));
    } else {
      for (int64_t i = 0; i < n; ++i)
        z[i] = store<R>(op(static_cast<Val<T>>(x[i * st[0]]), static_cast<Val<T>>(y[i * st[1]])));
    }
  });
}

// Casts both operands to `compute`, broadcasts, and stores op's results as `out` (either `compute`
// or bool).
template <class Op>
Array binary(const Array& a, const Array& b, Dtype compute, Dtype outType, Op op) {
  // Small same-shape contiguous operands skip the general strided machinery: decode steps issue
  // many such operations and their cost is mostly this bookkeeping.
  if (a.dtype() == compute && b.dtype() == compute && a.shape() == b.shape() && a.size() <= 8192 &&
      a.isContiguous() && b.isContiguous()) {
    Array out = Array::empty(a.shape(), outType);
    const int64_t n = a.size();
    dispatch(compute, [&](auto tag) {
      using T = decltype(tag);
      const T* x = a.data<T>();
      const T* y = b.data<T>();
      if (outType == Dtype::Bool && compute != Dtype::Bool) {
        bool* z = out.data<bool>();
        for (int64_t i = 0; i < n; ++i) z[i] = op(static_cast<Val<T>>(x[i]), static_cast<Val<T>>(y[i]));
      } else {
        T* z = out.data<T>();
        for (int64_t i = 0; i < n; ++i) z[i] = store<T>(op(static_cast<Val<T>>(x[i]), static_cast<Val<T>>(y[i])));
      }
    });
    return out;
  }
  Array x = astype(a, compute);
  Array y = astype(b, compute);
  Shape shape = a.shape() == b.shape() ? a.shape() : broadcastShapes(a.shape(), b.shape());
  Array out = Array::empty(shape, outType);
  NdLoop<3> loop(shape, {detail::broadcastStrides(x, shape), detail::broadcastStrides(y, shape), out.strides()});
  dispatch(compute, [&](auto tag) {
    using T = decltype(tag);
    if (outType == Dtype::Bool && compute != Dtype::Bool) {
      binaryLoop<T, bool>(loop, x.data<T>(), y.data<T>(), out.data<bool>(), op);
    } else {
      binaryLoop<T, T>(loop, x.data<T>(), y.data<T>(), out.data<T>(), op);
    }
  });
  return out;
}

template <class Op>
Array arith(const Array& a, const Array& b, Op op) {
  Dtype t = resultType(a, b);
  return binary(a, b, t, t, op);
}

template <class Op>
Array compare(const Array& a, const Array& b, Op op) {
  Dtype t = resultType(a, b);
  return binary(a, b, t, Dtype::Bool, op);
}

}  // namespace

Array add(const Array& a, const Array& b) {
  Array out = arith(a, b, [](auto x, auto y) { return x + y; });
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a, &b}, [](const Array& g) { return autograd::Cotangents{g, g}; });
}
Array subtract(const Array& a, const Array& b) {
  Array out = arith(a, b, [](auto x, auto y) { return x - y; });
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a, &b}, [](const Array& g) { return autograd::Cotangents{g, negative(g)}; });
}
Array multiply(const Array& a, const Array& b) {
  Array out = arith(a, b, [](auto x, auto y) { return x * y; });
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a, &b}, [x = autograd::detached(a), y = autograd::detached(b)](const Array& g) {
    return autograd::Cotangents{multiply(g, y), multiply(g, x)};
  });
}
Array divide(const Array& a, const Array& b) {
  Dtype t = floatOf(resultType(a, b));
  Array out = binary(a, b, t, t, [](auto x, auto y) { return x / y; });
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {&a, &b}, [y = autograd::detached(b), q = autograd::detached(out)](const Array& g) {
    Array ga = divide(g, y);
    return autograd::Cotangents{ga, negative(multiply(ga, q))};
  });
}
Array floorDivide(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) {
    using V = decltype(x);
    if constexpr (std::is_floating_point_v<V>) {
      return std::floor(x / y);
    } else if constexpr (std::is_same_v<V, bool>) {
      return x;
    } else {
      if (y == 0) return V(0);
      V q = x / y;
      if constexpr (std::is_signed_v<V>) {
        if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
      }
      return q;
    }
  });
}
Array remainder(const Array& a, const Array& b) {
  return arith(a, b, [](auto x, auto y) {
    using V = decltype(x);
    if constexpr (std::is_floating_point_v<V>) {
      V r = std::fmod(x, y);
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      return r;
    } else if constexpr (std::is_same_v<V, bool>) {
      return x;
    } else {
      if (y == 0) return V(0);
      V r = x % y;
      if constexpr (std::is_signed_v<V>) {
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
      }
      return r;
    }
  });
}
Array power(const Array& a, const Array& b) {
  autograd::refuseGradient("power", {&a, &b});
  return arith(a, b, [](auto x, auto y) {
    using V = decltype(x);
    if constexpr (std::is_floating_point_v<V>) {
      return std::pow(x, y);
    } else if constexpr (std::is_same_v<V, bool>) {
      return x || !y;
    } else {
      V r = 1;
      if constexpr (std::is_signed_v<V>) {
        if (y < 0) return V(0);
      }
      for (V i = 0; i < y; ++i) r *= x;
      return r;
    }
  });
}
Array maximum(const Array& a, const Array& b) {
  Array out = arith(a, b, [](auto x, auto y) {
    if constexpr (std::is_floating_point_v<decltype(x)>) {
      if (std::isnan(x)) return x;
    }
    return x > y ? x : y;
  });
  if (!autograd::isRecording()) return out;
  // Ties send the gradient to the first operand.
  return autograd::record(out, {&a, &b}, [x = autograd::detached(a), y = autograd::detached(b)](const Array& g) {
    Array first = greaterEqual(x, y);
    return autograd::Cotangents{where(first, g, Array(0.0f)), where(first, Array(0.0f), g)};
  });
}
Array minimum(const Array& a, const Array& b) {
  Array out = arith(a, b, [](auto x, auto y) {
    if constexpr (std::is_floating_point_v<decltype(x)>) {
      if (std::isnan(x)) return x;
    }
    return x < y ? x : y;
  });
  if (!autograd::isRecording()) return out;
  // Ties send the gradient to the first operand.
  return autograd::record(out, {&a, &b}, [x = autograd::detached(a), y = autograd::detached(b)](const Array& g) {
    Array first = lessEqual(x, y);
    return autograd::Cotangents{where(first, g, Array(0.0f)), where(first, Array(0.0f), g)};
  });
}
Array logaddexp(const Array& a, const Array& b) {
  autograd::refuseGradient("logaddexp", {&a, &b});
  Dtype t = floatOf(resultType(a, b));
  return binary(a, b, t, t, [](auto x, auto y) {
    using V = decltype(x);
    if constexpr (std::is_floating_point_v<V>) {
      if (std::isinf(x) && x < 0) return y;
      if (std::isinf(y) && y < 0) return x;
      V m = x > y ? x : y;
      return m + std::log1p(std::exp(-std::fabs(x - y)));
    } else {
      return x;
    }
  });
}
Array equal(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x == y; });
}
Array notEqual(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x != y; });
}
Array less(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x < y; });
}
Array lessEqual(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x <= y; });
}
Array greater(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x > y; });
}
Array greaterEqual(const Array& a, const Array& b) {
  return compare(a, b, [](auto x, auto y) { return x >= y; });
}
Array logicalAnd(const Array& a, const Array& b) {
  return binary(a, b, Dtype::Bool, Dtype::Bool, [](bool x, bool y) { return x && y; });
}
Array logicalOr(const Array& a, const Array& b) {
  return binary(a, b, Dtype::Bool, Dtype::Bool, [](bool x, bool y) { return x || y; });
}

Array where(const Array& cond, const Array& a, const Array& b) {
  Dtype t = resultType(a, b);
  Array c = astype(cond, Dtype::Bool);
  Array x = astype(a, t);
  Array y = astype(b, t);
  Shape shape = broadcastShapes(broadcastShapes(c.shape(), x.shape()), y.shape());
  Array out = Array::empty(shape, t);
  NdLoop<4> loop(shape, {detail::broadcastStrides(c, shape), detail::broadcastStrides(x, shape),
                         detail::broadcastStrides(y, shape), out.strides()});
  dispatch(t, [&](auto tag) {
    using T = decltype(tag);
    const bool* pc = c.data<bool>();
    const T* px = x.data<T>();
    const T* py = y.data<T>();
    T* po = out.data<T>();
    loop.parallel([&](const std::array<int64_t, 4>& off, int64_t n, const std::array<int64_t, 4>& st) {
      for (int64_t i = 0; i < n; ++i)
        po[off[3] + i] = pc[off[0] + i * st[0]] ? px[off[1] + i * st[1]] : py[off[2] + i * st[2]];
    });
  });
  if (!autograd::isRecording()) return out;
  return autograd::record(out, {nullptr, &a, &b}, [c = autograd::detached(c)](const Array& g) {
    return autograd::Cotangents{std::nullopt, where(c, g, Array(0.0f)), where(c, Array(0.0f), g)};
  });
}

Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi) {
  if (!lo && !hi) throw Error(MlxErrc::kInvalidArgument, "[clip] One of min or max must be provided.");
  Array r = a;
  if (lo) r = maximum(r, *lo);
  if (hi) r = minimum(r, *hi);
  return r;
}

}  // namespace mlx
