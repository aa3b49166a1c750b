#pragma once
// Norm layers of the decoders: RMS norm ("weight"), the same scaled by 1 + weight (the Gemma
// family stores its norm weights as offsets from one), the parameter-free RMS division, layer norm
// ("weight", optional "bias"), and the gated RMS norm that closes a gated-delta layer. All run the
// array library's fused kernels over the last axis.

#include <cstdint>
#include <optional>

#include "MLX/nn/Module.hpp"

namespace parlance {

enum class NormKind { rms, rmsOffset, plainRms, layer };

struct NormSpec {
  NormKind kind = NormKind::rms;
  float eps = 1e-6f;
  bool bias = true;  // layer norm only
  bool operator==(const NormSpec&) const = default;
};

class Norm : public mlx::nn::Module {
 public:
  Norm(int64_t dimensions, const NormSpec& spec);
  std::string typeName() const override { return spec.kind == NormKind::layer ? "LayerNorm" : "RMSNorm"; }
  mlx::Array operator()(const mlx::Array& x) const;

  std::optional<mlx::Array> weight;  // none for the plain RMS division
  std::optional<mlx::Array> bias;
  NormSpec spec;
};

// rmsNorm(x) * weight * silu(gate): the gate multiplies after the norm and is not normalised.
class GatedRMSNorm : public mlx::nn::Module {
 public:
  GatedRMSNorm(int64_t dimensions, float eps);
  std::string typeName() const override { return "RMSNormGated"; }
  mlx::Array operator()(const mlx::Array& x, const mlx::Array& gate) const;

  mlx::Array weight;
  float eps;
};

}  // namespace parlance
