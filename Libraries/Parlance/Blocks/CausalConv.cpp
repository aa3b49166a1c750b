#include "Parlance/Blocks/CausalConv.hpp"

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;

Array causalConv1d(const mlx::nn::Conv1d& conv, const Array& xIn, const std::optional<Array>& mask, ArraysCache* cache,
                   size_t slot) {
  const int64_t B = xIn.shape(0), C = xIn.shape(2), K = conv.weight.shape(1);
  Array x = mask ? mlx::where(mlx::expandDims(*mask, -1), xIn, mlx::zeros({}, xIn.dtype())) : xIn;
  Array state = cache && (*cache)[slot] ? *(*cache)[slot] : mlx::zeros({B, K - 1, C}, x.dtype());
  Array input = mlx::concatenate({state, x}, 1);
  if (cache) {
    const int64_t n = input.shape(1);
    cache->set(slot, mlx::contiguous(mlx::slice(input, 1, n - (K - 1), n)));
  }
  return conv(input);
}

}  // namespace parlance
