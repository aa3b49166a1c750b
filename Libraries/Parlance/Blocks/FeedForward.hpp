#pragma once
// Feed-forward blocks: the dense MLP (gated or plain, with the usual activations) and the routed
// mixture of experts over the shared expert layer SwitchGLU, with an optional always-on shared
// expert.
//
// MLP parameters: "gate_proj" (gated only), "up_proj", "down_proj" (Linear, optional biases), or
// for a fused gated MLP one "gate_up_proj" [2 * hidden, dims] whose first half is the gate; the
// names are settable (a plain two-layer MLP's first layer is its "up" layer).
//   gated: down(act(gate(x)) * up(x));  plain: down(act(up(x))).
// SparseMoE parameters (keys settable): the router "gate" (Linear hidden -> experts, optional bias;
// or a plain module with "weight" [experts, hidden] and its "e_score_correction_bias" [experts]),
// optionally a selection bias beside it ("expert_bias" [experts]), the experts "switch_mlp"
// (SwitchGLU with stacked "gate_proj", "up_proj", "down_proj" weights [experts, out, in]) and, with
// shared experts, "shared_expert" (a gated MLP) and optionally "shared_expert_gate" (Linear hidden
// -> 1).
//
// Routing (routeExperts) covers the family's routers with one rule: scores = softmax or sigmoid of
// the logits (in float32); a selection bias, when present, is added for choosing only; with expert
// groups, all but the topkGroup groups of highest score (sum of their two best selection scores)
// have their selection scores set to 0; the k best selection scores name the experts; their weights
// are the unbiased scores, renormalised when asked and multiplied by the routed scaling factor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Blocks/Layer.hpp"
#include "ParlanceCommon/SwitchLayers.hpp"

namespace parlance {

enum class Activation { silu, gelu, geluApprox, relu, reluSquared, clippedSilu /* silu clipped to [-100, 100] */ };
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
  // Activation sparsity (gated only): gate values at or below mean + gateCutoff * std of their row
  // become 0 and the others are shifted down by that cutoff before the activation.
  std::optional<float> gateCutoff;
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

enum class RouterScore { softmax, sigmoid };

struct RouterSpec {
  int64_t numExperts = 0, topK = 0;
  RouterScore score = RouterScore::softmax;
  bool normTopK = true;        // the k weights divided by their sum (+ normEps)
  float normEps = 0.0f;
  int64_t groups = 1, topkGroup = 1;  // group-limited selection when topkGroup < groups
  float routedScaling = 1.0f;  // multiplies the final weights
  bool weightsFromSelection = false;  // the weights are the chosen selection scores, bias included
};

// Refuses a router that cannot run, as dataCorrupted on its key: experts outside 1 to kMaxWidth
// (key `expertsKey`), "num_experts_per_tok" outside 1 to the experts, "n_group" not dividing the
// experts, "topk_group" outside 1 to "n_group", groups of fewer than two experts when limited.
void checkRouter(const ConfigReader& reader, const RouterSpec& spec, const std::string& expertsKey);

// (expert indices [..., k] uint32, float32 weights [..., k]) from router logits [..., E] and an
// optional selection bias [E]; the indices come in no particular order.
std::pair<mlx::Array, mlx::Array> routeExperts(const RouterSpec& spec, const mlx::Array& logits,
                                               const std::optional<mlx::Array>& selectionBias = std::nullopt);

enum class SelectionBias {
  none,
  inGate,   // the router is "<gate>.weight" with "<gate>.e_score_correction_bias" (never quantized)
  inBlock,  // a parameter "<selectionBiasKey>" of the block beside a Linear router
};

struct MoESpec {
  int64_t dims = 0, hiddenDims = 0;  // hiddenDims: each routed expert's
  RouterSpec router;
  Activation activation = Activation::silu;
  SwitchGLU::Combine combine;        // replaces act(gate) * up when set
  bool expertBias = false;           // biases on the stacked expert projections
  std::string gateKey = "gate";     // empty: a subclass registers its router and overrides routerLogits
  bool gateBias = false;             // a Linear router with bias
  SelectionBias selectionBias = SelectionBias::none;
  std::string selectionBiasKey = "expert_bias";
  std::string expertsKey = "switch_mlp";
  std::optional<MLPSpec> sharedExpert;  // always-on experts beside the routed ones
  std::string sharedExpertKey = "shared_expert";
  bool sharedExpertGate = false;       // sigmoid(shared_expert_gate(x)) scales the shared expert
};

class BiasedGate;

class SparseMoE : public FeedForward {
 public:
  explicit SparseMoE(const MoESpec& spec);
  std::string typeName() const override { return "SparseMoE"; }
  // x [..., dims] -> [..., dims]
  mlx::Array operator()(const mlx::Array& x) const override;
  // (expert indices [..., k], their weights [..., k]) for x.
  std::pair<mlx::Array, mlx::Array> route(const mlx::Array& x) const;
  // The Linear router's logits [..., E].
  virtual mlx::Array routerLogits(const mlx::Array& x) const;

  std::shared_ptr<mlx::nn::Linear> gate;  // null with SelectionBias::inGate
  std::shared_ptr<BiasedGate> biasedGate;
  std::optional<mlx::Array> selectionBias;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<MLP> sharedExpert;
  std::shared_ptr<mlx::nn::Linear> sharedExpertGate;
  MoESpec spec;
};

// The router of SelectionBias::inGate: "weight" [experts, hidden], "e_score_correction_bias".
class BiasedGate : public mlx::nn::Module {
 public:
  BiasedGate(int64_t dims, int64_t numExperts);
  std::string typeName() const override { return "MoEGate"; }
  mlx::Array weight, correctionBias;
};

}  // namespace parlance
