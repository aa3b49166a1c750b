#pragma once
// The Mamba2 selective state-space mixer of the hybrid decoders (FalconH1, GraniteMoeHybrid,
// NemotronH), with the options they differ in: biases, the time-step limits, and how the output
// gate meets the closing RMS norm.
//
// Parameters: "in_proj" (Linear hidden -> I + convDim + H, giving the gate z, the convolution
// input xBC and the time steps dt), "conv1d" (depthwise, weight [convDim, K, 1]), "dt_bias",
// "A_log", "D" ([H]), "norm" (weight [I], unless the spec has no norm), "out_proj" (I -> hidden);
// I = H * P and convDim = I + 2 * G * N.
//
// Forward: xBC = silu(causal conv of xBC over the cache's slot 0; masked positions enter as
// zeros), split into x [.., H, P], B and C [.., G, N]; one token with a stored state takes the
// step kernel, anything else the sequence form (Models/SSM.hpp); the state goes to slot 1; the
// gate and norm; out_proj. The cache is a MambaCache (any other entry runs without a cache).

#include <cstdint>
#include <memory>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Models/SSM.hpp"

namespace parlance {

enum class Mamba2Gate {
  none,          // y * silu(z)
  normThenGate,  // rmsNorm(y) * weight * silu(z)
  gateThenNorm,  // rmsNorm(y * silu(z)) * weight, each group of normGroupSize channels on its own
};

struct Mamba2Spec {
  int64_t hiddenSize = 0;
  int64_t heads = 0, headDim = 0, stateSize = 0, groups = 1, convKernel = 4;
  bool convBias = true, inProjBias = false, outProjBias = false;
  TimeStepLimit timeStepLimit;
  Mamba2Gate gate = Mamba2Gate::gateThenNorm;
  int64_t normGroupSize = 0;  // gateThenNorm: 0 normalises the whole inner width at once
  float normEps = 1e-5f;
  int64_t innerSize = 0;  // 0: heads * headDim
  int64_t inner() const { return innerSize > 0 ? innerSize : heads * headDim; }
  int64_t convDim() const { return inner() + 2 * groups * stateSize; }
};

// The configuration keys of the mixer's sizes, for the decoding errors of checkMamba2Sizes.
struct Mamba2Keys {
  std::string heads = "mamba_n_heads", headDim = "mamba_d_head", stateSize = "mamba_d_state", groups = "mamba_n_groups",
              convKernel = "mamba_d_conv";
};

// Heads, widths and the kernel within limits, and groups that divide the heads, as decoding errors
// on the offending key.
void checkMamba2Sizes(const ConfigReader& r, const Mamba2Spec& spec, const Mamba2Keys& keys = {});

// The gated RMS norm closing the mixer ("norm", weight [I]).
class Mamba2Norm : public mlx::nn::Module {
 public:
  Mamba2Norm(int64_t dimensions, Mamba2Gate gate, int64_t groupSize, float eps);
  std::string typeName() const override { return "RMSNormGated"; }
  mlx::Array operator()(const mlx::Array& y, const mlx::Array& z) const;

  mlx::Array weight;
  Mamba2Gate gate;
  int64_t groupSize;
  float eps;
};

class Mamba2Mixer : public TokenMixer {
 public:
  explicit Mamba2Mixer(const Mamba2Spec& spec);
  std::string typeName() const override { return "Mamba2Mixer"; }
  // x [B, L, hidden]; masks.sequence [B, L] or none.
  mlx::Array operator()(const mlx::Array& x, const LayerMasks& masks, const std::shared_ptr<KVCache>& cache) const override;

  std::shared_ptr<mlx::nn::Linear> inProj, outProj;
  std::shared_ptr<mlx::nn::Conv1d> conv1d;
  mlx::Array dtBias, aLog, D;
  std::shared_ptr<Mamba2Norm> norm;  // null for Mamba2Gate::none
  Mamba2Spec spec;
};

}  // namespace parlance
