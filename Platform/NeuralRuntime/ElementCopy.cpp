#include "Platform/NeuralRuntime/ElementCopy.hpp"

#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace platform::nn::detail {

ElementKind kindOf(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::float16: return ElementKind::float16;
    case MultiArrayDataType::float32: return ElementKind::float32;
    case MultiArrayDataType::float64: return ElementKind::float64;
    case MultiArrayDataType::int32: return ElementKind::int32;
  }
  return ElementKind::float32;
}

std::size_t kindSize(ElementKind kind) {
  switch (kind) {
    case ElementKind::float16: return 2;
    case ElementKind::float32: return 4;
    case ElementKind::float64: return 8;
    case ElementKind::int32: return 4;
    case ElementKind::int64: return 8;
  }
  return 4;
}

bool isFloating(ElementKind kind) {
  return kind == ElementKind::float16 || kind == ElementKind::float32 || kind == ElementKind::float64;
}

bool checkedCount(std::span<const int64_t> shape, int64_t limit, int64_t& count) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return false;
    if (d != 0 && n > limit / d) return false;
    n *= d;
  }
  if (n > limit) return false;
  count = n;
  return true;
}

namespace {

template <class S, class D>
inline bool convert(S value, D& out) {
  if constexpr (std::is_same_v<S, int64_t> && std::is_same_v<D, int32_t>) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(value);
  } else {
    out = static_cast<D>(value);
  }
  return true;
}

template <class S, class D>
bool copyTyped(const S* src, std::span<const int64_t> srcStrides, D* dst, std::span<const int64_t> dstStrides,
               std::span<const int64_t> shape) {
  const std::size_t rank = shape.size();
  if (rank == 0) return convert(src[0], dst[0]);
  for (int64_t d : shape)
    if (d == 0) return true;
  const int64_t inner = shape[rank - 1];
  const int64_t sIn = srcStrides[rank - 1];
  const int64_t dIn = dstStrides[rank - 1];
  std::vector<int64_t> index(rank - 1, 0);
  int64_t sOff = 0;
  int64_t dOff = 0;
  while (true) {
    const S* s = src + sOff;
    D* d = dst + dOff;
    if constexpr (std::is_same_v<S, D>) {
      if (sIn == 1 && dIn == 1) {
        std::memmove(d, s, static_cast<std::size_t>(inner) * sizeof(S));
      } else {
        for (int64_t i = 0; i < inner; ++i) d[i * dIn] = s[i * sIn];
      }
    } else {
      for (int64_t i = 0; i < inner; ++i)
        if (!convert(s[i * sIn], d[i * dIn])) return false;
    }
    int64_t k = static_cast<int64_t>(rank) - 2;
    for (; k >= 0; --k) {
      if (++index[k] < shape[k]) {
        sOff += srcStrides[k];
        dOff += dstStrides[k];
        break;
      }
      sOff -= (shape[k] - 1) * srcStrides[k];
      dOff -= (shape[k] - 1) * dstStrides[k];
      index[k] = 0;
    }
    if (k < 0) return true;
  }
}

template <class F>
bool withKind(ElementKind kind, F&& f) {
  switch (kind) {
    case ElementKind::float16: return f(Float16{});
    case ElementKind::float32: return f(float{});
    case ElementKind::float64: return f(double{});
    case ElementKind::int32: return f(int32_t{});
    case ElementKind::int64: return f(int64_t{});
  }
  return false;
}

}  // namespace

bool copyElements(const void* src, ElementKind srcKind, std::span<const int64_t> srcStrides, void* dst,
                  ElementKind dstKind, std::span<const int64_t> dstStrides, std::span<const int64_t> shape) {
  return withKind(srcKind, [&](auto s) {
    using S = decltype(s);
    return withKind(dstKind, [&](auto d) {
      using D = decltype(d);
      return copyTyped<S, D>(static_cast<const S*>(src), srcStrides, static_cast<D*>(dst), dstStrides, shape);
    });
  });
}

}  // namespace platform::nn::detail
