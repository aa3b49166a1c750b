#pragma once
// Helpers shared by the Gemma-family architectures: a norm whose weight is stored as an offset
// from one, and a residual sum that stays finite in float16.

#include "MLX/nn/Module.hpp"

namespace parlance::gemma {

class RMSNorm : public mlx::nn::Module {
 public:
  RMSNorm(int64_t dimensions, float eps);
  std::string typeName() const override { return "Gemma.RMSNorm"; }
  // Fused RMS norm over the last axis with the scale 1 + weight.
  mlx::Array operator()(const mlx::Array& x) const;
  mlx::Array weight;
  float eps;
};

// The fused RMS norm of x over the last axis, scaled by 1 + weight.
mlx::Array rmsNorm(const mlx::Array& x, const mlx::Array& weight, float eps);

// x + y; for float16 x the sum is taken in float32 and clipped to +-65504 first.
mlx::Array clipResidual(const mlx::Array& x, const mlx::Array& y);

}  // namespace parlance::gemma
