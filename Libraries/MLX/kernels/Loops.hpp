#pragma once
// Internal: dtype dispatch and strided n-d loops shared by the operation files.

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "MLX/Array.hpp"
#include "MLX/ThreadPool.hpp"

namespace mlx::detail {

template <class T>
inline constexpr bool kIsHalf = std::is_same_v<T, Float16> || std::is_same_v<T, BFloat16>;

// The type arithmetic happens in: float for the 16-bit floats, the type itself otherwise.
template <class T>
using Val = std::conditional_t<kIsHalf<T>, float, T>;

template <class F>
decltype(auto) dispatch(Dtype t, F&& f) {
  switch (t) {
    case Dtype::Bool: return f(bool{});
    case Dtype::UInt8: return f(uint8_t{});
    case Dtype::UInt32: return f(uint32_t{});
    case Dtype::Int32: return f(int32_t{});
    case Dtype::Int64: return f(int64_t{});
    case Dtype::Float16: return f(Float16{});
    case Dtype::BFloat16: return f(BFloat16{});
    case Dtype::Float32: break;
  }
  return f(float{});
}

template <class T, class V>
inline T store(V v) {
  if constexpr (kIsHalf<T>) {
    return T(static_cast<float>(v));
  } else {
    return static_cast<T>(v);
  }
}

// A loop over the rows of an n-d iteration space shared by K operands (element strides). Adjacent
// axes that are contiguous for every operand are merged first so that the inner loop is long.
template <size_t K>
struct NdLoop {
  Shape shape;                     // merged shape; the last axis is the inner loop
  std::array<Strides, K> strides;  // per operand, element strides over `shape`

  NdLoop(const Shape& s, const std::array<Strides, K>& st) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == 1) continue;
      bool merge = !shape.empty();
      if (merge) {
        for (size_t k = 0; k < K; ++k)
          if (strides[k].back() != st[k][i] * s[i]) merge = false;
      }
      if (merge) {
        shape.back() *= s[i];
        for (size_t k = 0; k < K; ++k) strides[k].back() = st[k][i];
      } else {
        shape.push_back(s[i]);
        for (size_t k = 0; k < K; ++k) strides[k].push_back(st[k][i]);
      }
    }
    if (shape.empty()) {
      shape.push_back(1);
      for (size_t k = 0; k < K; ++k) strides[k].push_back(0);
    }
  }

  int64_t inner() const { return shape.back(); }
  int64_t rows() const {
    int64_t r = 1;
    for (size_t i = 0; i + 1 < shape.size(); ++i) r *= shape[i];
    return r;
  }

  // fn(offsets (elements) per operand, n, inner strides) for rows [r0, r1), or for elements
  // [first, first + count) of each of them when count >= 0.
  // Not inlined: each kernel fn is compiled once, here, however many paths of parallel() call it.
  template <class F>
  [[gnu::noinline]] void run(int64_t r0, int64_t r1, F&& fn, int64_t first = 0, int64_t count = -1) const {
    if (r0 >= r1) return;  // no rows: an outer extent may be zero, which the index split divides by
    const int nd = static_cast<int>(shape.size()) - 1;
    std::array<int64_t, K> off{};
    std::array<int64_t, K> inner{};
    for (size_t k = 0; k < K; ++k) {
      inner[k] = strides[k][nd];
      off[k] = first * inner[k];
    }
    const int64_t n = count < 0 ? shape[nd] : count;
    int64_t idx[16] = {};
    int64_t rem = r0;
    for (int d = nd - 1; d >= 0; --d) {
      idx[d] = rem % shape[d];
      rem /= shape[d];
      for (size_t k = 0; k < K; ++k) off[k] += idx[d] * strides[k][d];
    }
    for (int64_t r = r0; r < r1; ++r) {
      fn(off, n, inner);
      for (int d = nd - 1; d >= 0; --d) {
        ++idx[d];
        for (size_t k = 0; k < K; ++k) off[k] += strides[k][d];
        if (idx[d] < shape[d]) break;
        for (size_t k = 0; k < K; ++k) off[k] -= idx[d] * strides[k][d];
        idx[d] = 0;
      }
    }
  }

  // Same, split over the thread pool when the work is large. fn must treat its elements
  // independently: long rows (a contiguous array merges into one) are cut into pieces.
  template <class F>
  void parallel(F&& fn, int64_t minElements = 1 << 15) const {
    const int64_t r = rows(), n = inner();
    if (r * n < minElements) {
      run(0, r, fn);
      return;
    }
    if (n >= 2 * minElements) {
      const int64_t pieces = (n + minElements - 1) / minElements, len = (n + pieces - 1) / pieces;
      // Through the same run as whole rows, so that fn is compiled into one loop only.
      parallelFor(r * pieces, 1, [&](int64_t a, int64_t b) {
        for (int64_t t = a; t < b; ++t) {
          const int64_t from = t % pieces * len;
          run(t / pieces, t / pieces + 1, fn, from, std::min(len, n - from));
        }
      });
      return;
    }
    if (r == 1) {
      run(0, 1, fn);
      return;
    }
    const int64_t grain = std::max<int64_t>(1, minElements / std::max<int64_t>(n, 1));
    parallelFor(r, grain, [&](int64_t a, int64_t b) { run(a, b, fn); });
  }
};

// Strides of `a` broadcast to `shape` (0 on broadcast axes).
Strides broadcastStrides(const Array& a, const Shape& shape);

}  // namespace mlx::detail
