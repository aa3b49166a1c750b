#include "MLX/Random.hpp"

#include <cmath>
#include <mutex>

#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"

namespace mlx::random {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Global {
  std::mutex m;
  uint64_t state = 0;
  uint64_t counter = 0;
};
Global& global() {
  static Global* g = new Global();
  return *g;
}

uint64_t keyValue(const std::optional<Array>& key) {
  if (key) {
    if (key->dtype() != uint32 || key->size() != 2) throw Error(MlxErrc::kInvalidArgument, "[random] A key must be a uint32 array of shape [2].");
    auto v = key->toVector<uint32_t>();
    return (static_cast<uint64_t>(v[0]) << 32) | v[1];
  }
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.m);
  return mix(g.state ^ mix(++g.counter));
}

}  // namespace

Array key(uint64_t s) {
  uint32_t v[2] = {static_cast<uint32_t>(s >> 32), static_cast<uint32_t>(s & 0xFFFFFFFFu)};
  return Array::fromData(v, {2});
}

void seed(uint64_t s) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.m);
  g.state = s;
  g.counter = 0;
}

Array bits(const Shape& shape, const std::optional<Array>& k) {
  const uint64_t base = keyValue(k);
  Array out = Array::empty(shape, uint32);
  uint32_t* p = out.data<uint32_t>();
  const uint64_t seedMix = mix(base);
  parallelFor(out.size(), 1 << 16, [&](int64_t a, int64_t e) {
    for (int64_t i = a; i < e; ++i) p[i] = static_cast<uint32_t>(mix(seedMix ^ mix(static_cast<uint64_t>(i))) >> 32);
  });
  return out;
}

Array split(const Array& k, int num) { return bits({num, 2}, k); }
namespace {
Array row(const Array& a, int i) { return reshape(mlx::slice(a, 0, i, i + 1), {2}); }
}  // namespace
std::pair<Array, Array> split(const Array& k) {
  Array s = random::split(k, 2);
  return {row(s, 0), row(s, 1)};
}

namespace {
// Uniform floats in [0, 1) with 24 random bits.
Array unit(const Shape& shape, const std::optional<Array>& k) {
  Array b = bits(shape, k);
  Array out = Array::empty(shape, float32);
  const uint32_t* pb = b.data<uint32_t>();
  float* po = out.data<float>();
  for (int64_t i = 0; i < out.size(); ++i) po[i] = static_cast<float>(pb[i] >> 8) * (1.0f / 16777216.0f);
  return out;
}
}  // namespace

Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  if (!isFloating(dtype)) throw Error(MlxErrc::kInvalidArgument, "[uniform] Can only generate uniform numbers with real floating point type.");
  Array u = unit(shape, k);
  Array lo = astype(low, float32), hi = astype(high, float32);
  return astype(add(lo, multiply(u, subtract(hi, lo))), dtype);
}

Array uniform(const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  return uniform(Array(0.0f), Array(1.0f), shape, dtype, k);
}

Array normal(const Shape& shape, Dtype dtype, const std::optional<Array>& k, float loc, float scale) {
  const uint64_t base = keyValue(k);
  Array out = Array::empty(shape, float32);
  float* po = out.data<float>();
  const uint64_t s = mix(base ^ 0x5DEECE66Dull);
  for (int64_t i = 0; i < out.size(); ++i) {
    const uint64_t r = mix(s ^ mix(static_cast<uint64_t>(i)));
    const double u1 = (static_cast<double>(r >> 40) + 0.5) / 16777216.0;
    const double u2 = static_cast<double>((r >> 8) & 0xFFFFFF) / 16777216.0;
    po[i] = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2)) * scale + loc;
  }
  return astype(out, dtype);
}

Array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  if (high <= low) return zeros(shape, dtype);
  Array b = bits(shape, k);
  Array out = Array::empty(shape, int64);
  const uint32_t* pb = b.data<uint32_t>();
  int64_t* po = out.data<int64_t>();
  const uint64_t range = static_cast<uint64_t>(high - low);
  for (int64_t i = 0; i < out.size(); ++i) po[i] = low + static_cast<int64_t>((static_cast<uint64_t>(pb[i]) * range) >> 32);
  return astype(out, dtype);
}

Array bernoulli(const Array& p, const Shape& shape, const std::optional<Array>& k) {
  return less(unit(shape, k), astype(p, float32));
}

Array gumbel(const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  Array u = unit(shape, k);
  // Keep u inside (0, 1) so that both logarithms are finite.
  u = clip(u, Array(1e-7f), Array(1.0f - 1e-7f));
  return astype(negative(log(negative(log(u)))), dtype);
}

Array categorical(const Array& logits, int axis, const std::optional<Shape>& shape, const std::optional<int> numSamples,
                  const std::optional<Array>& k) {
  int ax = normalizeAxis(axis, logits.ndim(), "categorical");
  if (shape && numSamples) throw Error(MlxErrc::kInvalidArgument, "[categorical] At most one of shape or num_samples can be specified.");
  Array l = moveaxis(astype(logits, float32), ax, -1);
  Shape base(l.shape().begin(), l.shape().end() - 1);
  Shape outShape = base;
  if (shape) outShape = *shape;
  if (numSamples) outShape.push_back(*numSamples);
  Shape noise = outShape;
  noise.push_back(l.shape().back());
  Array lb = numSamples ? expandDims(l, -2) : l;
  return argmax(add(lb, gumbel(noise, float32, k)), -1);
}

}  // namespace mlx::random
