#include "ParlanceCommon/SwitchLayers.hpp"

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;

std::tuple<Array, Array, Array> gatherSort(const Array& x, const Array& indices) {
  const int64_t m = indices.shape(-1);
  Array flat = mlx::flatten(indices);
  Array order = mlx::argsort(flat);
  Array inverse = mlx::argsort(order);
  Array rows = x.ndim() > 2 ? mlx::flatten(x, 0, -3) : x;
  Array tokens = mlx::floorDivide(order, Array(static_cast<int>(m)));
  return {mlx::take(rows, tokens, 0), mlx::take(flat, order), inverse};
}

Array scatterUnsort(const Array& x, const Array& inverse, const std::optional<mlx::Shape>& shape) {
  Array y = mlx::take(x, inverse, 0);
  if (shape) y = mlx::unflatten(y, 0, *shape);
  return y;
}

SwitchGLU::SwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts, Activation activation, bool bias,
                     Combine combine)
    : gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts),
      activation(std::move(activation)),
      combine(std::move(combine)) {
  registerModule("gate_proj", &gateProj);
  registerModule("up_proj", &upProj);
  registerModule("down_proj", &downProj);
}

Array SwitchGLU::operator()(const Array& x, const Array& indices) const { return call(x, indices, indices.size() >= 64); }

Array SwitchGLU::call(const Array& xIn, const Array& indicesIn, bool sort) const {
  Array x = mlx::expandDims(xIn, {-2, -3});
  Array idx = indicesIn;
  std::optional<Array> inverse;
  if (sort) {
    auto [xs, is, inv] = gatherSort(x, indicesIn);
    x = xs;
    idx = is;
    inverse = inv;
  }
  Array up = (*upProj)(x, idx, sort);
  Array gate = (*gateProj)(x, idx, sort);
  Array y = (*downProj)(combine ? combine(gate, up) : mlx::multiply(activation(gate), up), idx, sort);
  if (inverse) y = scatterUnsort(y, *inverse, indicesIn.shape());
  return mlx::squeeze(y, -2);
}

}  // namespace parlance
