#pragma once
// Random numbers with explicit keys. A key is a uint32 array of shape [2]; the same key always
// gives the same numbers (a counter-based hash, not MLX's exact stream). Every sampler takes an
// optional key; without one it draws a fresh key from a global sequence that seed() resets
// (thread-safe).

#include <optional>

#include "MLX/Array.hpp"

namespace mlx::random {

Array key(uint64_t seed);
void seed(uint64_t seed);
Array split(const Array& key, int num);  // [num, 2]
std::pair<Array, Array> split(const Array& key);

Array bits(const Shape& shape, const std::optional<Array>& key = std::nullopt);  // uint32
Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<Array>& key = std::nullopt);
Array uniform(const Shape& shape, Dtype dtype = float32, const std::optional<Array>& key = std::nullopt);  // [0, 1)
Array normal(const Shape& shape, Dtype dtype = float32, const std::optional<Array>& key = std::nullopt, float loc = 0.0f,
             float scale = 1.0f);
Array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype = int32,
              const std::optional<Array>& key = std::nullopt);
Array bernoulli(const Array& p, const Shape& shape, const std::optional<Array>& key = std::nullopt);
Array gumbel(const Shape& shape, Dtype dtype = float32, const std::optional<Array>& key = std::nullopt);
// Indices (uint32) sampled from softmax(logits) along `axis`. The result has logits' shape without
// `axis`, or `shape` when given (broadcastable to it), or that with `numSamples` appended.
Array categorical(const Array& logits, int axis = -1, const std::optional<Shape>& shape = std::nullopt,
                  const std::optional<int> numSamples = std::nullopt, const std::optional<Array>& key = std::nullopt);

}  // namespace mlx::random
