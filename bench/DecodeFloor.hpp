// The references the decode-step benchmarks measure against in the same run: the machine's
// streaming read bandwidth with every core, the plain read of a step's weight bytes in the
// sequence of parallel jobs the step runs them in (the fastest any kernel could stream them), and
// OpenBLAS's matrix-multiply peak.
// Also random packed weights in a model's checkpoint shapes, so that a synthetic quantized model
// needs no quantization pass.
#pragma once

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/nn/Module.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// XOR of every word of the arrays (whole 64-byte lines), read as one parallel job in pieces of at
// least grainBytes.
inline uint64_t readArrays(const std::vector<mlx::Array>& arrays, int64_t grainBytes) {
  std::vector<int64_t> first{0};
  for (const mlx::Array& a : arrays) first.push_back(first.back() + static_cast<int64_t>(a.nbytes() / 64));
  std::atomic<uint64_t> total{0};
  mlx::parallelFor(first.back(), grainBytes / 64, [&](int64_t a, int64_t b) {
    uint64_t x0 = 0, x1 = 0, x2 = 0, x3 = 0;
    for (size_t i = 0; i < arrays.size() && a < b; ++i) {
      const int64_t lo = std::max(a, first[i]), hi = std::min(b, first[i + 1]);
      const uint64_t* p = static_cast<const uint64_t*>(arrays[i].rawData());
      for (int64_t line = lo - first[i]; line < hi - first[i]; ++line) {
        const uint64_t* w = p + 8 * line;
        x0 ^= w[0] ^ w[4];
        x1 ^= w[1] ^ w[5];
        x2 ^= w[2] ^ w[6];
        x3 ^= w[3] ^ w[7];
      }
    }
    total.fetch_xor(x0 ^ x1 ^ x2 ^ x3);
  });
  return total.load();
}

inline uint64_t readAll(const mlx::Array& buffer) { return readArrays({buffer}, 8 << 20); }

// Bytes per second of a streaming read with every core; the best of several passes.
inline double bandwidthLimit() {
  static const double limit = [] {
    mlx::Array buffer = mlx::ones({int64_t{1} << 28});  // 1 GiB
    double best = 0;
    for (int i = 0; i < 8; ++i) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(readAll(buffer));
      best = std::max(best, static_cast<double>(buffer.nbytes()) / seconds(t0, Clock::now()));
    }
    return best;
  }();
  return limit;
}

// Multiply-adds (counted twice) per second of OpenBLAS SGEMM on 2048 x 2048 matrices; the best of five.
inline double sgemmPeak() {
  static const double peak = [] {
    const int n = 2048;
    mlx::Array a = mlx::random::normal({n, n}), b = mlx::random::normal({n, n}), c = mlx::zeros({n, n});
    double best = 0;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data<float>(), n, b.data<float>(), n, 0.0f,
                  c.data<float>(), n);
      best = std::max(best, 2.0 * n * n * n / seconds(t0, Clock::now()));
    }
    return best;
  }();
  return peak;
}

// Values for every parameter of `model` in its current (quantized) shapes: random codes, small
// bfloat16 scales and biases as a 4-bit checkpoint stores them, and `fill` for everything else.
inline mlx::nn::ParameterMap randomCheckpoint(mlx::nn::Module& model,
                                              const std::function<mlx::Array(const std::string&, const mlx::Array&)>& fill) {
  mlx::nn::ParameterMap weights;
  uint64_t seed = 100;
  for (auto& [key, a] : model.flattenedParameters()) {
    mlx::Array v;
    if (a.dtype() == mlx::uint32) {
      v = mlx::random::bits(a.shape(), mlx::random::key(++seed));
    } else if (key.ends_with(".scales")) {
      v = mlx::astype(mlx::random::uniform(mlx::Array(0.001f), mlx::Array(0.004f), a.shape(), mlx::float32, mlx::random::key(++seed)),
                      mlx::bfloat16);
    } else if (key.ends_with(".biases")) {
      v = mlx::astype(mlx::random::uniform(mlx::Array(-0.03f), mlx::Array(-0.01f), a.shape(), mlx::float32, mlx::random::key(++seed)),
                      mlx::bfloat16);
    } else {
      v = fill(key, a);
    }
    weights[key] = v;
  }
  return weights;
}

}  // namespace bench
