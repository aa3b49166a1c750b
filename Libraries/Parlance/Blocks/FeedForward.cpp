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
    case Activation::clippedSilu: return mlx::clip(mlx::silu(x), mlx::Array(-100.0f), mlx::Array(100.0f));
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
  if (spec.gateCutoff) {
    const Array& g = gu[0];
    Array cutoff = mlx::add(mlx::mean(g, -1, true),
                            mlx::multiply(mlx::sqrt(mlx::var(g, {-1}, true)), mlx::astype(Array(*spec.gateCutoff), g.dtype())));
    gu[0] = mlx::maximum(mlx::subtract(g, cutoff), mlx::zerosLike(g));
  }
  return (*downProj)(mlx::multiply(activate(spec.activation, gu[0]), gu[1]));
}

void checkRouter(const ConfigReader& r, const RouterSpec& s, const std::string& expertsKey) {
  r.checkRange(expertsKey, s.numExperts, 1, kMaxWidth);
  r.checkRange("num_experts_per_tok", s.topK, 1, s.numExperts);
  r.checkRange("n_group", s.groups, 1, s.numExperts);
  if (s.numExperts % s.groups != 0) r.invalid("n_group", "must divide the number of experts");
  r.checkRange("topk_group", s.topkGroup, 1, s.groups);
  if (s.topkGroup < s.groups && s.numExperts / s.groups < 2)
    r.invalid("n_group", "leaves fewer than two experts per group");
}

std::pair<Array, Array> routeExperts(const RouterSpec& s, const Array& logits, const std::optional<Array>& selectionBias) {
  const Array l = mlx::astype(logits, mlx::float32);
  const Array scores = s.score == RouterScore::softmax ? mlx::softmax(l, -1, true) : mlx::sigmoid(l);
  Array choice = selectionBias ? mlx::add(scores, mlx::astype(*selectionBias, mlx::float32)) : scores;
  const int64_t E = s.numExperts;
  if (s.groups > 1 && s.topkGroup < s.groups) {
    mlx::Shape grouped = choice.shape();
    grouped.back() = s.groups;
    grouped.push_back(E / s.groups);
    Array g = mlx::reshape(choice, grouped);
    // A group scores the sum of its two best experts; the lowest groups drop out (scores 0).
    const Array groupScores = mlx::sum(mlx::topk(g, 2, -1), -1, true);
    const int dropped = static_cast<int>(s.groups - s.topkGroup);
    Array drop = mlx::slice(mlx::argpartition(groupScores, dropped - 1, -2), -2, 0, dropped);
    mlx::Shape dropShape = drop.shape();
    dropShape.back() = E / s.groups;
    drop = mlx::broadcastTo(drop, dropShape);
    g = mlx::putAlongAxis(g, drop, mlx::zeros(dropShape, mlx::float32), -2);
    choice = mlx::reshape(g, scores.shape());
  }
  const int kth = static_cast<int>(E - s.topK);
  Array indices = mlx::slice(mlx::argpartition(choice, kth, -1), -1, kth, E);
  Array weights = mlx::takeAlongAxis(s.weightsFromSelection && selectionBias ? choice : scores, indices, -1);
  if (s.normTopK) weights = mlx::divide(weights, mlx::add(mlx::sum(weights, -1, true), Array(s.normEps)));
  if (s.routedScaling != 1.0f) weights = mlx::multiply(weights, Array(s.routedScaling));
  return {indices, weights};
}

BiasedGate::BiasedGate(int64_t dims, int64_t numExperts) {
  weight = mlx::zeros({numExperts, dims}, mlx::float32);
  correctionBias = mlx::zeros({numExperts}, mlx::float32);
  registerParameter("weight", &weight);
  registerParameter("e_score_correction_bias", &correctionBias);
}

SparseMoE::SparseMoE(const MoESpec& s) : spec(s) {
  const int64_t E = s.router.numExperts;
  if (s.selectionBias == SelectionBias::inGate) {
    biasedGate = std::make_shared<BiasedGate>(s.dims, E);
    registerModule(s.gateKey, &biasedGate);
  } else if (!s.gateKey.empty()) {
    gate = std::make_shared<Linear>(s.dims, E, s.gateBias);
    registerModule(s.gateKey, &gate);
  }
  if (s.selectionBias == SelectionBias::inBlock) {
    selectionBias = mlx::zeros({E}, mlx::float32);
    registerParameter(s.selectionBiasKey, &selectionBias);
  }
  switchMLP = std::make_shared<SwitchGLU>(s.dims, s.hiddenDims, E,
                                          [a = s.activation](const Array& x) { return activate(a, x); }, s.expertBias,
                                          s.combine);
  registerModule(s.expertsKey, &switchMLP);
  if (s.sharedExpert) {
    sharedExpert = std::make_shared<MLP>(*s.sharedExpert);
    registerModule(s.sharedExpertKey, &sharedExpert);
    if (s.sharedExpertGate) {
      sharedExpertGate = std::make_shared<Linear>(s.dims, 1, false);
      registerModule("shared_expert_gate", &sharedExpertGate);
    }
  }
}

std::pair<Array, Array> SparseMoE::route(const Array& x) const {
  if (biasedGate)
    return routeExperts(spec.router, mlx::matmul(x, mlx::transpose(biasedGate->weight)), biasedGate->correctionBias);
  return routeExperts(spec.router, routerLogits(x), selectionBias);
}

Array SparseMoE::routerLogits(const Array& x) const { return (*gate)(x); }

Array SparseMoE::operator()(const Array& x) const {
  auto [indices, scores] = route(x);
  Array y = (*switchMLP)(x, indices);
  y = mlx::sum(mlx::multiply(y, mlx::expandDims(mlx::astype(scores, y.dtype()), -1)), -2);
  if (!sharedExpert) return y;
  Array shared = (*sharedExpert)(x);
  if (sharedExpertGate) shared = mlx::multiply(mlx::sigmoid((*sharedExpertGate)(x)), shared);
  return mlx::add(y, shared);
}

}  // namespace parlance
