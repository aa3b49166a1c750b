#pragma once
// Feed-forward blocks: the dense MLP (gated or plain, with the usual activations) and the routed
// mixture of experts over the shared expert layer SwitchGLU, with an optional always-on shared
// expert.
//
// MLP parameters: "gate_proj" (gated only), "up_proj", "down_proj" (Linear, optional biases), or
// for a fused gated MLP one "gate_up_proj" [2 * hidden, dims] whose first half is the gate; the
// names are settable (a plain two-layer MLP's first layer is its "up" layer).
//   gated: down(act(gate(x)) * up(x));  plain: down(act(up(x))).
// SparseMoE parameters (keys settable): the router "gate" (a Linear hidden -> experts, optional
// bias; or a module holding such a Linear, or a plain "weight" [experts, hidden], with the
// selection bias "e_score_correction_bias" [experts] beside it), or a selection bias of the block
// itself; the experts "switch_mlp" (SwitchGLU with stacked "gate_proj", "up_proj", "down_proj"
// weights [experts, out, in]) and, with shared experts, "shared_expert" (an MLP) and optionally
// "shared_expert_gate" (Linear hidden -> 1).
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
#include "Parlance/Blocks/Norm.hpp"
#include "ParlanceCommon/SwitchLayers.hpp"

namespace parlance {

// xielu is trainable: an MLP with it holds an XIELU module under "act_fn".
enum class Activation { silu, gelu, geluApprox, relu, reluSquared, clippedSilu /* silu clipped to [-100, 100] */, xielu };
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
  std::optional<float> subNormEps{};  // an RMS norm [hiddenDims] before the down projection
  LinearFactory projection{};       // the projections' kind (Linear when unset)
  // Activation sparsity (gated only): gate values at or below mean + gateCutoff * std of their row
  // become 0 and the others are shifted down by that cutoff before the activation.
  std::optional<float> gateCutoff{};
  MLPNames names{};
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

// The group-limited router of the corrected-router families: `experts` experts, k of them chosen;
// groups limit the choice only from two groups on, and the k weights are renormalised only for
// k of two or more with `normTopK`.
RouterSpec groupedRouter(int64_t experts, int64_t topK, RouterScore score, bool normTopK, int64_t groups, int64_t topkGroup,
                         float routedScaling);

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
  inGate,   // a parameter "<gateKey>.<selectionBiasKey>" beside the router's weights
  inBlock,  // a parameter "<selectionBiasKey>" of the block
};

struct MoESpec {
  int64_t dims = 0, hiddenDims = 0;  // hiddenDims: each routed expert's
  RouterSpec router;
  Activation activation = Activation::silu;
  SwitchGLU::Combine combine;        // replaces act(gate) * up when set
  bool expertBias = false;           // biases on the stacked expert projections
  // The router's weights: a Linear "<gateKey>" (optional bias); with `gateLinearKey` a Linear
  // "<gateKey>.<gateLinearKey>"; with SelectionBias::inGate and no gateLinearKey a plain
  // "<gateKey>.weight" that is never quantized. An empty gateKey: a subclass registers its
  // router and overrides routerLogits.
  std::string gateKey = "gate";
  std::string gateLinearKey;
  bool gateBias = false;
  SelectionBias selectionBias = SelectionBias::none;
  std::string selectionBiasKey = "expert_bias";
  std::string expertsKey = "switch_mlp";
  std::optional<MLPSpec> sharedExpert;  // always-on experts beside the routed ones
  std::string sharedExpertKey = "shared_expert";
  bool sharedExpertGate = false;       // sigmoid(shared_expert_gate(x)) scales the shared expert
};

// The routed experts of the latent-attention family: the gate carries its selection bias
// "e_score_correction_bias", and `sharedExperts` (when at least one) always-on experts "shared_experts"
// are `dense` widened to that many experts' hidden size.
MoESpec correctedMoE(int64_t dims, int64_t expertHiddenDims, const RouterSpec& router, const MLPSpec& dense,
                     std::optional<int64_t> sharedExperts);

class RouterGate;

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

  std::shared_ptr<mlx::nn::Linear> gate;  // a Linear "<gateKey>", else null
  std::shared_ptr<RouterGate> routerGate;
  std::optional<mlx::Array> selectionBias;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<MLP> sharedExpert;
  std::shared_ptr<mlx::nn::Linear> sharedExpertGate;
  MoESpec spec;
};

// A router under "<gateKey>" that is more than a Linear: a Linear under `linearKey` or a plain
// "weight" [experts, dims], and optionally its selection bias "<biasKey>" [experts].
class RouterGate : public mlx::nn::Module {
 public:
  RouterGate(int64_t dims, int64_t numExperts, const std::string& linearKey, const std::string& biasKey);
  std::string typeName() const override { return "MoEGate"; }
  mlx::Array logits(const mlx::Array& x) const;

  std::shared_ptr<mlx::nn::Linear> linear;
  std::optional<mlx::Array> weight, bias;
};

}  // namespace parlance
