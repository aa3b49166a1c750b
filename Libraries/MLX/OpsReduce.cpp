// Reductions, softmax, scans and sorting. Each works on a contiguous copy whose reduced axes are
// last, so the inner loops run over contiguous rows.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "MLX/Autograd.hpp"
#include "MLX/Ops.hpp"
#include "MLX/kernels/Loops.hpp"
#include "MLX/kernels/Kernels.hpp"

namespace mlx {

using detail::dispatch;
using detail::store;
using detail::Val;

namespace {

struct Rows {
  Array x;         // contiguous, reduced axes last
  int64_t outer;   // number of rows
  int64_t inner;   // elements reduced per row
  Shape outShape;  // result shape (keepdims applied)
};

Rows prepare(const Array& a, const Axes& axesIn, bool keepdims, const char* op) {
  std::vector<bool> red(a.ndim(), axesIn.empty());
  for (int ax : axesIn) red[normalizeAxis(ax, a.ndim(), op)] = true;
  Axes perm, kept;
  Shape outShape;
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < a.ndim(); ++i) {
    if (!red[i]) {
      perm.push_back(i);
      outer *= a.shape()[i];
      outShape.push_back(a.shape()[i]);
    } else if (keepdims) {
      outShape.push_back(1);
    }
  }
  for (int i = 0; i < a.ndim(); ++i)
    if (red[i]) {
      perm.push_back(i);
      inner *= a.shape()[i];
    }
  if (keepdims) {
    outShape.clear();
    for (int i = 0; i < a.ndim(); ++i) outShape.push_back(red[i] ? 1 : a.shape()[i]);
  }
  return {contiguous(transpose(a, perm)), outer, inner, outShape};
}

// The result's shape with the reduced axes kept as 1 (every axis when `axes` is empty).
Shape keptShape(const Shape& in, const Axes& axes, const char* op) {
  Shape s = in;
  if (axes.empty()) std::fill(s.begin(), s.end(), 1);
  for (int ax : axes) s[normalizeAxis(ax, static_cast<int>(in.size()), op)] = 1;
  return s;
}

// A reduction's cotangent spread back over the elements it read.
Array spread(const Array& g, const Shape& kept, const Shape& in) { return broadcastTo(reshape(g, kept), in); }

template <class Acc, class Init, class Step, class Finish>
Array reduceRows(const Rows& r, Dtype outType, Init init, Step step, Finish finish) {
  Array out = Array::empty(r.outShape, outType);
  dispatch(r.x.dtype(), [&](auto tin) {
    using T = decltype(tin);
    dispatch(outType, [&](auto tout) {
      using R = decltype(tout);
      const T* src = r.x.data<T>();
      R* dst = out.data<R>();
      parallelFor(r.outer, std::max<int64_t>(1, 32768 / std::max<int64_t>(r.inner, 1)), [&](int64_t b, int64_t e) {
        for (int64_t o = b; o < e; ++o) {
          const T* p = src + o * r.inner;
          Acc acc = init();
          for (int64_t i = 0; i < r.inner; ++i) acc = step(acc, static_cast<Val<T>>(p[i]));
          dst[o] = store<R>(finish(acc, r.inner));
        }
      });
    });
  });
  return out;
}

Dtype sumType(Dtype t) { return t == Dtype::Bool ? Dtype::Int32 : t; }

}  // namespace

Array sum(const Array& a, const Axes& axes, bool keepdims) {
  Rows r = prepare(a, axes, keepdims, "sum");
  Dtype out = sumType(a.dtype());
  if (isFloating(out)) {
    Array res = reduceRows<float>(r, out, [] { return 0.0f; }, [](float s, auto v) { return s + static_cast<float>(v); },
                                  [](float s, int64_t) { return s; });
    if (!autograd::isRecording()) return res;
    return autograd::record(res, {&a}, [kept = keptShape(a.shape(), axes, "sum"), in = a.shape()](const Array& g) {
      return autograd::Cotangents{spread(g, kept, in)};
    });
  }
  return reduceRows<int64_t>(r, out, [] { return int64_t{0}; },
                             [](int64_t s, auto v) { return s + static_cast<int64_t>(v); },
                             [](int64_t s, int64_t) { return s; });
}
Array sum(const Array& a, int axis, bool keepdims) { return sum(a, Axes{axis}, keepdims); }

Array mean(const Array& a, const Axes& axes, bool keepdims) {
  Rows r = prepare(a, axes, keepdims, "mean");
  Dtype out = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  Array res = reduceRows<float>(r, out, [] { return 0.0f; }, [](float s, auto v) { return s + static_cast<float>(v); },
                                [](float s, int64_t n) { return n ? s / static_cast<float>(n) : NAN; });
  if (!autograd::isRecording()) return res;
  return autograd::record(res, {&a}, [kept = keptShape(a.shape(), axes, "mean"), in = a.shape(), n = r.inner](const Array& g) {
    return autograd::Cotangents{spread(divide(g, Array(static_cast<float>(n))), kept, in)};
  });
}
Array mean(const Array& a, int axis, bool keepdims) { return mean(a, Axes{axis}, keepdims); }

Array var(const Array& a, const Axes& axes, bool keepdims, int ddof) {
  Rows r = prepare(a, axes, keepdims, "var");
  Dtype out = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  Array m = mean(a, axes, true);
  Array d = square(subtract(astype(a, Dtype::Float32), astype(m, Dtype::Float32)));
  Array s = sum(d, axes, keepdims);
  float n = static_cast<float>(std::max<int64_t>(r.inner - ddof, 0));
  return astype(divide(s, Array(n)), out);
}

Array prod(const Array& a, const Axes& axes, bool keepdims) {
  Rows r = prepare(a, axes, keepdims, "prod");
  Dtype out = sumType(a.dtype());
  if (isFloating(out))
    return reduceRows<float>(r, out, [] { return 1.0f; }, [](float s, auto v) { return s * static_cast<float>(v); },
                             [](float s, int64_t) { return s; });
  return reduceRows<int64_t>(r, out, [] { return int64_t{1}; },
                             [](int64_t s, auto v) { return s * static_cast<int64_t>(v); },
                             [](int64_t s, int64_t) { return s; });
}

namespace {
template <bool IsMax>
Array extreme(const Array& a, const Axes& axes, bool keepdims) {
  Rows r = prepare(a, axes, keepdims, IsMax ? "max" : "min");
  if (r.inner == 0) throw Error(MlxErrc::kInvalidArgument, IsMax ? "[max] Cannot max reduce zero size array." : "[min] Cannot min reduce zero size array.");
  Array out;
  if (IsMax && a.dtype() == Dtype::Float32) {
    // The vector kernel, with the same answers: NaN when the row holds one, -inf for a row of -inf.
    out = Array::empty(r.outShape, Dtype::Float32);
    const float* src = r.x.data<float>();
    float* dst = out.data<float>();
    parallelFor(r.outer, std::max<int64_t>(1, 32768 / r.inner), [&](int64_t b, int64_t e) {
      for (int64_t o = b; o < e; ++o) dst[o] = kernels::maxRow(src + o * r.inner, r.inner);
    });
    return out;
  }
  dispatch(a.dtype(), [&](auto tag) {
    using V = Val<decltype(tag)>;
    out = reduceRows<V>(
        r, a.dtype(),
        [] { return IsMax ? std::numeric_limits<V>::lowest() : std::numeric_limits<V>::max(); },
        [](V s, auto v) {
          V x = static_cast<V>(v);
          if constexpr (std::is_floating_point_v<V>) {
            if (std::isnan(x) || std::isnan(s)) return std::numeric_limits<V>::quiet_NaN();
            if (IsMax && x == -std::numeric_limits<V>::infinity() && s == std::numeric_limits<V>::lowest()) return x;
            if (!IsMax && x == std::numeric_limits<V>::infinity() && s == std::numeric_limits<V>::max()) return x;
          }
          return IsMax ? (x > s ? x : s) : (x < s ? x : s);
        },
        [](V s, int64_t) { return s; });
  });
  return out;
}
}  // namespace

Array max(const Array& a, const Axes& axes, bool keepdims) { return extreme<true>(a, axes, keepdims); }
Array max(const Array& a, int axis, bool keepdims) { return extreme<true>(a, Axes{axis}, keepdims); }
Array min(const Array& a, const Axes& axes, bool keepdims) { return extreme<false>(a, axes, keepdims); }
Array min(const Array& a, int axis, bool keepdims) { return extreme<false>(a, Axes{axis}, keepdims); }

Array all(const Array& a, const Axes& axes, bool keepdims) {
  Rows r = prepare(a, axes, keepdims, "all");
  return reduceRows<bool>(r, Dtype::Bool, [] { return true; }, [](bool s, auto v) { return s && v != decltype(v)(0); },
                          [](bool s, int64_t) { return s; });
}
Array any(const Array& a, const Axes& axes, bool keepdims) {
  Rows r = prepare(a, axes, keepdims, "any");
  return reduceRows<bool>(r, Dtype::Bool, [] { return false; }, [](bool s, auto v) { return s || v != decltype(v)(0); },
                          [](bool s, int64_t) { return s; });
}

Array logsumexp(const Array& a, const Axes& axes, bool keepdims) {
  Dtype out = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  Rows r = prepare(astype(a, Dtype::Float32), axes, keepdims, "logsumexp");
  Array res = Array::empty(r.outShape, Dtype::Float32);
  const float* src = r.x.data<float>();
  float* dst = res.data<float>();
  parallelFor(r.outer, std::max<int64_t>(1, 8192 / std::max<int64_t>(r.inner, 1)), [&](int64_t b, int64_t e) {
    for (int64_t o = b; o < e; ++o) {
      const float* p = src + o * r.inner;
      const float m = kernels::maxRow(p, r.inner);
      if (!std::isfinite(m)) {
        dst[o] = m;
        continue;
      }
      dst[o] = static_cast<float>(m + std::log(kernels::expSumRow(p, nullptr, r.inner, m)));
    }
  });
  Array result = astype(res, out);
  if (!autograd::isRecording()) return result;
  // d lse / dx = exp(x - lse)
  return autograd::record(result, {&a}, [x = autograd::detached(a), kept = keptShape(a.shape(), axes, "logsumexp"),
                                         lse = autograd::detached(res)](const Array& g) {
    Array p = exp(subtract(astype(x, Dtype::Float32), reshape(lse, kept)));
    return autograd::Cotangents{multiply(reshape(astype(g, Dtype::Float32), kept), p)};
  });
}
Array logsumexp(const Array& a, int axis, bool keepdims) { return logsumexp(a, Axes{axis}, keepdims); }

namespace {
template <bool IsMax>
Array argExtreme(const Array& a, int axis, bool keepdims) {
  Rows r = prepare(a, Axes{axis}, keepdims, IsMax ? "argmax" : "argmin");
  Array out = Array::empty(r.outShape, Dtype::UInt32);
  const Dtype t = r.x.dtype();
  if (r.inner > 0 && (t == Dtype::Float32 || t == Dtype::Float16 || t == Dtype::BFloat16)) {
    // Vectorised: an argmax over a vocabulary-wide row of logits ends every decoding step.
    uint32_t* dst = out.data<uint32_t>();
    for (int64_t o = 0; o < r.outer; ++o) {
      const int64_t at = o * r.inner;
      const int64_t best = t == Dtype::Float32 ? kernels::extremeIndex(r.x.data<float>() + at, r.inner, IsMax)
                                               : kernels::extremeIndex(static_cast<const uint16_t*>(r.x.rawData()) + at,
                                                                       t == Dtype::Float16 ? kernels::Half::F16 : kernels::Half::BF16,
                                                                       r.inner, IsMax);
      dst[o] = static_cast<uint32_t>(best);
    }
    return out;
  }
  dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* src = r.x.data<T>();
    uint32_t* dst = out.data<uint32_t>();
    for (int64_t o = 0; o < r.outer; ++o) {
      const T* p = src + o * r.inner;
      int64_t best = 0;
      auto bv = static_cast<Val<T>>(p[0]);
      for (int64_t i = 1; i < r.inner; ++i) {
        auto v = static_cast<Val<T>>(p[i]);
        if (IsMax ? v > bv : v < bv) {
          bv = v;
          best = i;
        }
      }
      dst[o] = static_cast<uint32_t>(best);
    }
  });
  return out;
}
}  // namespace

Array argmax(const Array& a, int axis, bool keepdims) { return argExtreme<true>(a, axis, keepdims); }
Array argmin(const Array& a, int axis, bool keepdims) { return argExtreme<false>(a, axis, keepdims); }

namespace {
Array softmaxValue(const Array& a, const Axes& axes) {
  Dtype out = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  if (axes.size() == 1 && normalizeAxis(axes[0], a.ndim(), "softmax") == a.ndim() - 1) {
    // The common case: last axis, one kernel call per row.
    Array x = contiguous(astype(a, Dtype::Float32));
    Array y = Array::empty(a.shape(), Dtype::Float32);
    const int64_t n = a.ndim() ? a.shape().back() : 1;
    const int64_t rows = n ? x.size() / n : 0;
    const float* px = x.data<float>();
    float* py = y.data<float>();
    parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) kernels::softmaxRow(px + r * n, py + r * n, n);
    });
    return astype(y, out);
  }
  Array x = astype(a, Dtype::Float32);
  Array m = max(x, axes, true);
  Array ex = exp(subtract(x, m));
  return astype(divide(ex, sum(ex, axes, true)), out);
}
}  // namespace

Array softmax(const Array& a, const Axes& axes, bool) {
  Array y = [&] {
    autograd::NoGrad plain;
    return softmaxValue(a, axes);
  }();
  if (!autograd::isRecording()) return y;
  // dx = y * (g - sum(g * y))
  return autograd::record(y, {&a}, [y = autograd::detached(y), axes](const Array& g) {
    Array gy = multiply(g, y);
    return autograd::Cotangents{subtract(gy, multiply(y, sum(gy, axes, true)))};
  });
}
Array softmax(const Array& a, int axis, bool precise) { return softmax(a, Axes{axis}, precise); }

namespace {
template <bool IsSum>
Array scan(const Array& a, int axis, bool reverse, bool inclusive) {
  int ax = normalizeAxis(axis, a.ndim(), IsSum ? "cumsum" : "cumprod");
  Dtype outType = sumType(a.dtype());
  Array x = contiguous(moveaxis(astype(a, outType), ax, -1));
  Array y = Array::empty(x.shape(), outType);
  const int64_t n = x.shape().back();
  const int64_t rows = n ? x.size() / n : 0;
  dispatch(outType, [&](auto tag) {
    using T = decltype(tag);
    using A = std::conditional_t<std::is_floating_point_v<Val<T>>, float, int64_t>;
    const T* px = x.data<T>();
    T* py = y.data<T>();
    for (int64_t r = 0; r < rows; ++r) {
      A acc = IsSum ? A(0) : A(1);
      for (int64_t k = 0; k < n; ++k) {
        int64_t i = reverse ? n - 1 - k : k;
        A v = static_cast<A>(static_cast<Val<T>>(px[r * n + i]));
        if (inclusive) acc = IsSum ? acc + v : acc * v;
        py[r * n + i] = store<T>(acc);
        if (!inclusive) acc = IsSum ? acc + v : acc * v;
      }
    }
  });
  return moveaxis(y, -1, ax);
}
}  // namespace

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  Array out = scan<true>(a, axis, reverse, inclusive);
  if (!autograd::isRecording()) return out;
  // Each input entry reaches every sum after it (before it when reversed): the cotangents summed
  // the other way.
  return autograd::record(out, {&a}, [axis, reverse, inclusive](const Array& g) {
    return autograd::Cotangents{cumsum(g, axis, !reverse, inclusive)};
  });
}
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive) {
  autograd::refuseGradient("cumprod", {&a});
  return scan<false>(a, axis, reverse, inclusive);
}

// ---------------------------------------------------------------- sorting

namespace {
// Runs fn(values row, index row, n) on each row along `axis`; returns the uint32 index array.
template <class F>
Array sortIndices(const Array& a, int axis, const char* op, F fn) {
  int ax = normalizeAxis(axis, a.ndim(), op);
  Array x = contiguous(moveaxis(a, ax, -1));
  Array idx = Array::empty(x.shape(), Dtype::UInt32);
  const int64_t n = x.shape().back();
  const int64_t rows = n ? x.size() / n : 0;
  dispatch(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* px = x.data<T>();
    uint32_t* pi = idx.data<uint32_t>();
    parallelFor(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
      std::vector<Val<T>> v(n);
      for (int64_t r = b; r < e; ++r) {
        for (int64_t i = 0; i < n; ++i) v[i] = static_cast<Val<T>>(px[r * n + i]);
        uint32_t* row = pi + r * n;
        std::iota(row, row + n, 0u);
        fn(v, row, n);
      }
    });
  });
  return moveaxis(idx, -1, ax);
}

// NaNs sort last, as numpy does.
template <class V>
bool lessNan(V x, V y) {
  if constexpr (std::is_floating_point_v<V>) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
  }
  return x < y;
}
}  // namespace

Array argsort(const Array& a, int axis) {
  return sortIndices(a, axis, "argsort", [](const auto& v, uint32_t* row, int64_t n) {
    std::stable_sort(row, row + n, [&](uint32_t i, uint32_t j) { return lessNan(v[i], v[j]); });
  });
}

Array argpartition(const Array& a, int kth, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "argpartition");
  int64_t n = a.shape()[ax];
  int64_t k = kth < 0 ? kth + n : kth;
  if (k < 0 || k >= n)
    throw Error(MlxErrc::kInvalidArgument, "[argpartition] Received invalid kth " + std::to_string(kth) +
                                               " along axis " + std::to_string(axis) + " for array with shape: " +
                                               toString(a.shape()));
  return sortIndices(a, axis, "argpartition", [k](const auto& v, uint32_t* row, int64_t len) {
    std::nth_element(row, row + k, row + len, [&](uint32_t i, uint32_t j) { return lessNan(v[i], v[j]); });
  });
}

Array sort(const Array& a, int axis) { return takeAlongAxis(a, argsort(a, axis), axis); }
Array partition(const Array& a, int kth, int axis) { return takeAlongAxis(a, argpartition(a, kth, axis), axis); }

Array topk(const Array& a, int k, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "topk");
  int64_t n = a.shape()[ax];
  if (k <= 0 || k > n) throw Error(MlxErrc::kInvalidArgument, "[topk] Received invalid k=" + std::to_string(k));
  Array idx = argpartition(a, static_cast<int>(n - k), ax);
  return takeAlongAxis(a, slice(idx, ax, n - k, n), ax);
}

}  // namespace mlx
