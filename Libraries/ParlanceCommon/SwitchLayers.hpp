#pragma once
// Mixture-of-experts layers: the gated expert MLP over the array library's stacked expert
// linears, and the helpers that group (token, expert) pairs by expert for long inputs.

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "MLX/nn/Layers.hpp"

namespace parlance {

using mlx::nn::QuantizedSwitchLinear;
using mlx::nn::SwitchLinear;

// (rows of x for each pair sorted by expert, sorted indices, inverse order).
std::tuple<mlx::Array, mlx::Array, mlx::Array> gatherSort(const mlx::Array& x, const mlx::Array& indices);
// x back in its first order, axis 0 unflattened into `shape` when given.
mlx::Array scatterUnsort(const mlx::Array& x, const mlx::Array& inverse, const std::optional<mlx::Shape>& shape = std::nullopt);

class SwitchGLU : public mlx::nn::Module {
 public:
  using Activation = std::function<mlx::Array(const mlx::Array&)>;
  // (gate, up) -> the down projection's input, for experts whose gating is not act(gate) * up.
  using Combine = std::function<mlx::Array(const mlx::Array& gate, const mlx::Array& up)>;
  SwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts, Activation activation, bool bias = false,
            Combine combine = {});
  std::string typeName() const override { return "SwitchGLU"; }
  // x [..., D], indices [..., k] -> [..., k, D]. From 64 pairs on, pairs are sorted by expert.
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& indices) const;
  // The same with the sorting decision forced (for comparing both paths).
  mlx::Array call(const mlx::Array& x, const mlx::Array& indices, bool sort) const;

  std::shared_ptr<SwitchLinear> gateProj, upProj, downProj;
  int64_t inputDims, hiddenDims, numExperts;
  Activation activation;
  Combine combine;
};

}  // namespace parlance
