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
#include <optional>
#include <string>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "ParlanceCommon/SwitchLayers.hpp"

namespace parlance {

enum class Activation { silu, gelu, geluApprox, relu, reluSquared };
mlx::Array activate(Activation activation, const mlx::Array& x);

struct MLPNames {
  std::string gate = "gate_proj", up = "up_proj", down = "down_proj";
  std::string gateUp = "gate_up_proj";  // the fused gate and up projection
};

struct MLPSpec {
  int64_t dims = 0, hiddenDims = 0;
  Activation activation = Activation::silu;
  bool gated = true;
  bool bias = false;
  bool fusedGateUp = false;  // gated only
  MLPNames names;
};

class MLP : public FeedForward {
 public:
  explicit MLP(const MLPSpec& spec);
  std::string typeName() const override { return "MLP"; }
  mlx::Array operator()(const mlx::Array& x) const override;

  // gateProj null when plain; when fused, upProj is gate_up_proj and gateProj is null.
  std::shared_ptr<mlx::nn::Linear> gateProj, upProj, downProj;
  MLPSpec spec;
};

enum class MoERouting {
  softmaxTopK,  // softmax over all experts (float32), the top k kept, renormalised when normTopKProb
  topKSoftmax,  // the k largest router logits, their softmax (float32): the k weights sum to 1
};

struct MoESpec {
  int64_t dims = 0;
  int64_t numExperts = 0, topK = 0, hiddenDims = 0;
  Activation activation = Activation::silu;
  bool normTopKProb = true;
  int64_t sharedExpertHiddenDims = 0;  // 0: no shared expert
  bool sharedExpertGate = false;       // sigmoid(shared_expert_gate(x)) scales the shared expert
  MoERouting routing = MoERouting::softmaxTopK;
  bool expertBias = false;  // softmaxTopK: "expert_bias" [E] is added to the probabilities before the choice
  float normEpsilon = 0;    // added to the sum when renormalising
  std::string gateName = "gate";  // empty: a subclass registers its router and overrides routerLogits
};

class SparseMoE : public FeedForward {
 public:
  explicit SparseMoE(const MoESpec& spec);
  std::string typeName() const override { return "SparseMoE"; }
  // x [..., dims] -> [..., dims]
  mlx::Array operator()(const mlx::Array& x) const override;
  // (expert indices [..., k], their weights [..., k]) for x.
  std::pair<mlx::Array, mlx::Array> route(const mlx::Array& x) const;
  // The router's logits [..., E]: gate(x).
  virtual mlx::Array routerLogits(const mlx::Array& x) const;

  std::shared_ptr<mlx::nn::Linear> gate;
  std::optional<mlx::Array> expertBias;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<MLP> sharedExpert;
  std::shared_ptr<mlx::nn::Linear> sharedExpertGate;
  MoESpec spec;
};

}  // namespace parlance
