#pragma once
// Feed-forward blocks: the dense MLP (gated or plain, with the usual activations) and the routed
// mixture of experts over the shared expert layer SwitchGLU, with an optional always-on shared
// expert.
//
// MLP parameters: "gate_proj" (gated only), "up_proj", "down_proj" (Linear, optional biases), or
// for a fused gated MLP one "gate_up_proj" [2 * hidden, dims] whose first half is the gate; the
// names are settable (a plain two-layer MLP's first layer is its "up" layer).
//   gated: down(act(gate(x)) * up(x));  plain: down(act(up(x))).
// SparseMoE parameters: "gate" (router, Linear hidden -> experts, no bias), "switch_mlp" (SwitchGLU
// with stacked "gate_proj", "up_proj", "down_proj" weights [experts, out, in]) and, with a shared
// expert, "shared_expert" (a gated MLP) and optionally "shared_expert_gate" (Linear hidden -> 1).

#include <cstdint>
#include <memory>
#include <string>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "Parlance/Blocks/Norm.hpp"
#include "ParlanceCommon/SwitchLayers.hpp"

namespace parlance {

// xielu is trainable: an MLP with it holds an XIELU module under "act_fn".
enum class Activation { silu, gelu, geluApprox, relu, reluSquared, xielu };
mlx::Array activate(Activation activation, const mlx::Array& x);

// The trainable activation with parameters "alpha_p", "alpha_n" ([1]), "beta" and "eps" (scalars):
// ap = softplus(alpha_p), an = beta + softplus(alpha_n);
// x > 0: ap x^2 + beta x;  otherwise: an (exp(min(x, eps)) - 1) - an x + beta x.
class XIELU : public mlx::nn::Module {
 public:
  XIELU();
  std::string typeName() const override { return "XIELU"; }
  mlx::Array operator()(const mlx::Array& x) const;
  mlx::Array alphaP, alphaN, beta, eps;
};

struct MLPNames {
  std::string gate = "gate_proj", up = "up_proj", down = "down_proj";
  std::string gateUp = "gate_up_proj";  // the fused gate and up projection
  std::string subNorm = "ffn_sub_norm";
};

struct MLPSpec {
  int64_t dims = 0, hiddenDims = 0;
  Activation activation = Activation::silu;
  bool gated = true;
  bool bias = false;
  bool fusedGateUp = false;  // gated only
  std::optional<float> subNormEps;  // an RMS norm [hiddenDims] before the down projection
  LinearFactory projection;         // the projections' kind (Linear when unset)
  MLPNames names;
};

// A plain spec of the common kinds: names, norms and projections at their defaults.
MLPSpec mlpSpec(int64_t dims, int64_t hiddenDims, Activation activation = Activation::silu);

class MLP : public FeedForward {
 public:
  explicit MLP(const MLPSpec& spec);
  std::string typeName() const override { return "MLP"; }
  mlx::Array operator()(const mlx::Array& x) const override;

  // gateProj null when plain; when fused, upProj is gate_up_proj and gateProj is null.
  std::shared_ptr<mlx::nn::Linear> gateProj, upProj, downProj;
  std::shared_ptr<XIELU> xielu;  // with Activation::xielu
  std::shared_ptr<Norm> subNorm;

  MLPSpec spec;
};

// Softmax over all experts (float32), the top k kept, their weights renormalised to sum 1 when
// normTopKProb.
struct MoESpec {
  int64_t dims = 0;
  int64_t numExperts = 0, topK = 0, hiddenDims = 0;
  Activation activation = Activation::silu;
  bool normTopKProb = true;
  int64_t sharedExpertHiddenDims = 0;  // 0: no shared expert
  bool sharedExpertGate = false;       // sigmoid(shared_expert_gate(x)) scales the shared expert
};

class SparseMoE : public FeedForward {
 public:
  explicit SparseMoE(const MoESpec& spec);
  std::string typeName() const override { return "SparseMoE"; }
  // x [..., dims] -> [..., dims]
  mlx::Array operator()(const mlx::Array& x) const override;
  // (expert indices [..., k], their weights [..., k]) for x.
  std::pair<mlx::Array, mlx::Array> route(const mlx::Array& x) const;

  std::shared_ptr<mlx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<MLP> sharedExpert;
  std::shared_ptr<mlx::nn::Linear> sharedExpertGate;
  MoESpec spec;
};

}  // namespace parlance
