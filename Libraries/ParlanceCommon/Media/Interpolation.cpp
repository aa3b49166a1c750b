#include "ParlanceCommon/Media/Interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "MLX/Ops.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

using mlx::Array;

namespace {

struct Geometry {
  int64_t n, c, h, w, oh, ow;
  float scaleH, scaleW;
};

Geometry geometry(const Array& image, std::optional<std::pair<int64_t, int64_t>> size,
                  std::optional<std::pair<float, float>> scale) {
  if (image.ndim() != 4) programmingError("image batch must have 4 dimensions");
  Geometry g{image.shape(0), image.shape(1), image.shape(2), image.shape(3), 0, 0, 0, 0};
  if (size) {
    g.oh = size->first;
    g.ow = size->second;
    g.scaleH = static_cast<float>(g.oh) / static_cast<float>(g.h);
    g.scaleW = static_cast<float>(g.ow) / static_cast<float>(g.w);
  } else if (scale) {
    float oh = scale->first * static_cast<float>(g.h), ow = scale->second * static_cast<float>(g.w);
    if (!std::isfinite(oh) || !std::isfinite(ow) || oh < 0 || ow < 0 || oh > 9.2e18f || ow > 9.2e18f)
      programmingError("scale factor gives an output size out of range");
    g.oh = static_cast<int64_t>(oh);
    g.ow = static_cast<int64_t>(ow);
    g.scaleH = scale->first;
    g.scaleW = scale->second;
  } else {
    programmingError("Either size or scaleFactor must be specified");
  }
  if (g.oh < 0 || g.ow < 0) programmingError("output size must not be negative");
  return g;
}

float cubic(float x) {
  const float a = -0.5f;
  float t = std::fabs(x);
  if (t <= 1) return (a + 2) * t * t * t - (a + 3) * t * t + 1;
  if (t < 2) return a * t * t * t - 5 * a * t * t + 8 * a * t - 4 * a;
  return 0;
}

Array finish(std::vector<float>& out, const Geometry& g, mlx::Dtype dtype) {
  Array result = Array::fromVector(out, {g.n, g.c, g.oh, g.ow});
  return dtype == mlx::float32 ? result : mlx::astype(result, dtype);
}

}  // namespace

std::array<int, 3> getOptimalThreadgroup(int64_t outW, int64_t outH) {
  if (outW <= 0 || outH <= 0) return {32, 32, 1};
  outW = std::min<int64_t>(outW, 1024);
  outH = std::min<int64_t>(outH, 1024);
  int64_t tw = 1, th = 1;
  while (tw * 2 <= outW) tw *= 2;
  while (th * 2 <= outH) th *= 2;
  while (tw * th > 1024) {
    if (tw < th) th /= 2;
    else tw /= 2;
  }
  return {static_cast<int>(std::max<int64_t>(tw, 8)), static_cast<int>(std::max<int64_t>(th, 8)), 1};
}

Array bicubicInterpolate(const Array& image, std::optional<std::pair<int64_t, int64_t>> size,
                         std::optional<std::pair<float, float>> scaleFactor, bool alignCorners, bool antialias) {
  Geometry g = geometry(image, size, scaleFactor);
  bool useAntialias = antialias && std::min(g.scaleH, g.scaleW) < 1;
  float filterH = antialias && g.scaleH < 1 ? 1 / g.scaleH : 1;
  float filterW = antialias && g.scaleW < 1 ? 1 / g.scaleW : 1;
  const float support = 2.0f;
  auto input = mlx::astype(image, mlx::float32).toVector<float>();
  std::vector<float> out(static_cast<size_t>(g.n * g.c * g.oh * g.ow));
  float supportH = useAntialias ? support * filterH : support;
  float supportW = useAntialias ? support * filterW : support;
  for (int64_t z = 0; z < g.n * g.c; ++z) {
    for (int64_t y = 0; y < g.oh; ++y) {
      for (int64_t x = 0; x < g.ow; ++x) {
        float xin, yin;
        if (alignCorners && g.ow > 1 && g.oh > 1) {
          xin = static_cast<float>(x) * static_cast<float>(g.w - 1) / static_cast<float>(g.ow - 1);
          yin = static_cast<float>(y) * static_cast<float>(g.h - 1) / static_cast<float>(g.oh - 1);
        } else {
          xin = ((static_cast<float>(x) + 0.5f) / static_cast<float>(g.ow)) * static_cast<float>(g.w) - 0.5f;
          yin = ((static_cast<float>(y) + 0.5f) / static_cast<float>(g.oh)) * static_cast<float>(g.h) - 0.5f;
        }
        int64_t r0 = std::max<int64_t>(static_cast<int64_t>(std::floor(yin - supportH)) + 1, 0);
        int64_t r1 = std::min<int64_t>(static_cast<int64_t>(std::floor(yin + supportH)) + 1, g.h);
        int64_t q0 = std::max<int64_t>(static_cast<int64_t>(std::floor(xin - supportW)) + 1, 0);
        int64_t q1 = std::min<int64_t>(static_cast<int64_t>(std::floor(xin + supportW)) + 1, g.w);
        float sum = 0, weights = 0;
        for (int64_t r = r0; r < r1; ++r) {
          float wy = useAntialias ? cubic((static_cast<float>(r) - yin) / filterH) : cubic(static_cast<float>(r) - yin);
          for (int64_t q = q0; q < q1; ++q) {
            float wx = useAntialias ? cubic((static_cast<float>(q) - xin) / filterW) : cubic(static_cast<float>(q) - xin);
            sum += input[static_cast<size_t>((z * g.h + r) * g.w + q)] * wy * wx;
            weights += wy * wx;
          }
        }
        if (weights > 1e-8f) sum /= weights;
        out[static_cast<size_t>((z * g.oh + y) * g.ow + x)] = sum;
      }
    }
  }
  return finish(out, g, image.dtype());
}

Array bicubicInterpolate(const Array& image, float scaleFactor, bool alignCorners, bool antialias) {
  return bicubicInterpolate(image, std::nullopt, std::make_pair(scaleFactor, scaleFactor), alignCorners, antialias);
}

Array nearestInterpolate(const Array& image, std::optional<std::pair<int64_t, int64_t>> size,
                         std::optional<std::pair<float, float>> scaleFactor) {
  Geometry g = geometry(image, size, scaleFactor);
  auto input = mlx::astype(image, mlx::float32).toVector<float>();
  std::vector<float> out(static_cast<size_t>(g.n * g.c * g.oh * g.ow));
  float sh = static_cast<float>(g.h) / static_cast<float>(g.oh), sw = static_cast<float>(g.w) / static_cast<float>(g.ow);
  for (int64_t z = 0; z < g.n * g.c; ++z)
    for (int64_t y = 0; y < g.oh; ++y)
      for (int64_t x = 0; x < g.ow; ++x) {
        int64_t yin = std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<float>(y) * sh)), 0, g.h - 1);
        int64_t xin = std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<float>(x) * sw)), 0, g.w - 1);
        out[static_cast<size_t>((z * g.oh + y) * g.ow + x)] = input[static_cast<size_t>((z * g.h + yin) * g.w + xin)];
      }
  return finish(out, g, image.dtype());
}

Array nearestInterpolate(const Array& image, float scaleFactor) {
  return nearestInterpolate(image, std::nullopt, std::make_pair(scaleFactor, scaleFactor));
}

}  // namespace parlance
