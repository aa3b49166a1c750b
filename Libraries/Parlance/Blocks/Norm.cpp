#include "Parlance/Blocks/Norm.hpp"

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "ParlanceCommon/Models/Gemma.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Init;

Norm::Norm(int64_t dimensions, const NormSpec& s) : spec(s) {
  if (spec.kind == NormKind::plainRms) return;
  weight = Array::unallocated({dimensions}, mlx::float32);
  registerParameter("weight", &weight, {Init::kOnes});
  if (spec.kind == NormKind::layer && spec.bias) {
    bias = Array::unallocated({dimensions}, mlx::float32);
    registerParameter("bias", &bias);
  }
}

Array Norm::operator()(const Array& x) const {
  if (spec.kind == NormKind::rmsOffset) return gemma::rmsNorm(x, *weight, spec.eps);
  if (spec.kind != NormKind::layer) return mlx::fast::rmsNorm(x, weight, spec.eps);
  return mlx::fast::layerNorm(x, weight, bias, spec.eps);
}

GatedRMSNorm::GatedRMSNorm(int64_t dimensions, float e) : eps(e) {
  weight = Array::unallocated({dimensions}, mlx::float32);
  registerParameter("weight", &weight, {Init::kOnes});
}

Array GatedRMSNorm::operator()(const Array& x, const Array& gate) const {
  return mlx::multiply(mlx::fast::rmsNorm(x, weight, eps), mlx::silu(gate));
}

}  // namespace parlance
