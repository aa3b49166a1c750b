#include "Parlance/Blocks/FeedForward.hpp"

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;

Array activate(Activation activation, const Array& x) {
  switch (activation) {
    case Activation::silu: return mlx::silu(x);
    case Activation::gelu: return mlx::gelu(x);
    case Activation::geluApprox: return mlx::geluApprox(x);
    case Activation::relu: return mlx::relu(x);
    case Activation::reluSquared: return mlx::square(mlx::relu(x));
  }
  return x;
}

MLP::MLP(const MLPSpec& s) : spec(s) {
  if (s.gated && s.fusedGateUp) {
    upProj = std::make_shared<Linear>(s.dims, 2 * s.hiddenDims, s.bias);
    registerModule(s.names.gateUp, &upProj);
  } else {
    if (s.gated) {
      gateProj = std::make_shared<Linear>(s.dims, s.hiddenDims, s.bias);
      registerModule(s.names.gate, &gateProj);
    }
    upProj = std::make_shared<Linear>(s.dims, s.hiddenDims, s.bias);
    registerModule(s.names.up, &upProj);
  }
  downProj = std::make_shared<Linear>(s.hiddenDims, s.dims, s.bias);
  registerModule(s.names.down, &downProj);
}

Array MLP::operator()(const Array& x) const {
  if (spec.gated && spec.fusedGateUp) {
    auto gu = mlx::split((*upProj)(x), 2, -1);
    return (*downProj)(mlx::multiply(activate(spec.activation, gu[0]), gu[1]));
  }
  if (!gateProj) return (*downProj)(activate(spec.activation, (*upProj)(x)));
  auto gu = mlx::nn::applyLinears(x, {gateProj.get(), upProj.get()});
  return (*downProj)(mlx::multiply(activate(spec.activation, gu[0]), gu[1]));
}

SparseMoE::SparseMoE(const MoESpec& s) : spec(s) {
  if (!s.gateName.empty()) {
    gate = std::make_shared<Linear>(s.dims, s.numExperts, false);
    registerModule(s.gateName, &gate);
  }
  if (s.expertBias) {
    expertBias = mlx::Array::unallocated({s.numExperts}, mlx::float32);
    registerParameter("expert_bias", &expertBias);
  }
  switchMLP = std::make_shared<SwitchGLU>(s.dims, s.hiddenDims, s.numExperts,
                                          [a = s.activation](const Array& x) { return activate(a, x); });
  registerModule("switch_mlp", &switchMLP);
  if (s.sharedExpertHiddenDims > 0) {
    sharedExpert = std::make_shared<MLP>(MLPSpec{s.dims, s.sharedExpertHiddenDims, s.activation});
    registerModule("shared_expert", &sharedExpert);
    if (s.sharedExpertGate) {
      sharedExpertGate = std::make_shared<Linear>(s.dims, 1, false);
      registerModule("shared_expert_gate", &sharedExpertGate);
    }
  }
}

Array SparseMoE::routerLogits(const Array& x) const { return (*gate)(x); }

std::pair<Array, Array> SparseMoE::route(const Array& x) const {
  const Array logits = routerLogits(x);
  if (spec.routing == MoERouting::topKSoftmax) {
    Array indices = mlx::slice(mlx::argpartition(mlx::negative(logits), static_cast<int>(spec.topK - 1), -1), -1, 0, spec.topK);
    return {indices, mlx::softmax(mlx::takeAlongAxis(logits, indices, -1), -1, true)};
  }
  Array probabilities = mlx::softmax(logits, -1, true);
  if (expertBias) probabilities = mlx::add(probabilities, *expertBias);
  const int kth = static_cast<int>(spec.numExperts - spec.topK);
  Array indices = mlx::slice(mlx::argpartition(probabilities, kth, -1), -1, kth, spec.numExperts);
  Array scores = mlx::takeAlongAxis(probabilities, indices, -1);
  if (spec.normTopKProb) scores = mlx::divide(scores, mlx::add(mlx::sum(scores, -1, true), Array(spec.normEpsilon)));
  return {indices, scores};
}

Array SparseMoE::operator()(const Array& x) const {
  auto [indices, scores] = route(x);
  Array y = (*switchMLP)(x, indices);
  y = mlx::sum(mlx::multiply(y, mlx::expandDims(scores, -1)), -2);
  if (!sharedExpert) return y;
  Array shared = (*sharedExpert)(x);
  if (sharedExpertGate) shared = mlx::multiply(mlx::sigmoid((*sharedExpertGate)(x)), shared);
  return mlx::add(y, shared);
}

}  // namespace parlance
