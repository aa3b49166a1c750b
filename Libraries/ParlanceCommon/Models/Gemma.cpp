#include "ParlanceCommon/Models/Gemma.hpp"

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"

namespace parlance::gemma {

RMSNorm::RMSNorm(int64_t dimensions, float eps) : weight(mlx::ones({dimensions})), eps(eps) {
  registerParameter("weight", &weight, {mlx::nn::Init::kOnes});
}

mlx::Array RMSNorm::operator()(const mlx::Array& x) const { return rmsNorm(x, weight, eps); }

mlx::Array rmsNorm(const mlx::Array& x, const mlx::Array& weight, float eps) {
  return mlx::fast::rmsNorm(x, mlx::add(mlx::Array(1.0f), weight), eps);
}

mlx::Array clipResidual(const mlx::Array& x, const mlx::Array& y) {
  if (x.dtype() != mlx::float16) return mlx::add(x, y);
  auto sum = mlx::add(mlx::astype(x, mlx::float32), mlx::astype(y, mlx::float32));
  sum = mlx::clip(sum, mlx::Array(-65504.0f), mlx::Array(65504.0f));
  return mlx::astype(sum, mlx::float16);
}

}  // namespace parlance::gemma
