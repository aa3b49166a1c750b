#pragma once
// Resizing of image batches (batch, channels, height, width): bicubic (Keys, a = -0.5) with
// optional corner alignment and antialiasing, and nearest neighbour. CPU loops in float32, one
// conversion in and one out.

#include <array>
#include <optional>
#include <utility>

#include "MLX/Array.hpp"

namespace parlance {

mlx::Array bicubicInterpolate(const mlx::Array& image, std::optional<std::pair<int64_t, int64_t>> size,
                              std::optional<std::pair<float, float>> scaleFactor = std::nullopt, bool alignCorners = false,
                              bool antialias = false);
mlx::Array bicubicInterpolate(const mlx::Array& image, float scaleFactor, bool alignCorners = false, bool antialias = false);
mlx::Array nearestInterpolate(const mlx::Array& image, std::optional<std::pair<int64_t, int64_t>> size,
                              std::optional<std::pair<float, float>> scaleFactor = std::nullopt);
mlx::Array nearestInterpolate(const mlx::Array& image, float scaleFactor);

// The work-group shape a GPU build would use for an output of outW x outH.
std::array<int, 3> getOptimalThreadgroup(int64_t outW, int64_t outH);

}  // namespace parlance
