#include "Parlance/Blocks/FeedForward.hpp"

#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Init;
using mlx::nn::Linear;

Array activate(Activation activation, const Array& x) {
  switch (activation) {
    case Activation::silu: return mlx::silu(x);
    case Activation::gelu: return mlx::gelu(x);
    case Activation::geluApprox: return mlx::geluApprox(x);
    case Activation::relu: return mlx::relu(x);
    case Activation::reluSquared: return mlx::square(mlx::relu(x));
    case Activation::xielu: break;  // trainable: the MLP's own XIELU
    case Activation::clippedSilu: return mlx::clip(mlx::silu(x), mlx::Array(-100.0f), mlx::Array(100.0f));
  }
  return x;
}

XIELU::XIELU()
    : alphaP(Array::fromVector(std::vector<float>{0.55f}, {1})),
      alphaN(Array::fromVector(std::vector<float>{0.55f}, {1})),
      beta(Array(0.5f)),
      eps(Array(-1e-6f)) {
  registerParameter("alpha_p", &alphaP);
  registerParameter("alpha_n", &alphaN);
  registerParameter("beta", &beta);
  registerParameter("eps", &eps);
}

Array XIELU::operator()(const Array& x) const {
  const Array dt = mlx::astype(Array(0.0f), x.dtype());
  const Array ap = mlx::astype(mlx::softplus(alphaP), x.dtype());
  const Array b = mlx::astype(beta, x.dtype());
  const Array an = mlx::add(b, mlx::astype(mlx::softplus(alphaN), x.dtype()));
  const Array bx = mlx::multiply(b, x);
  const Array positive = mlx::add(mlx::multiply(ap, mlx::square(x)), bx);
  const Array e = mlx::subtract(mlx::exp(mlx::minimum(x, mlx::astype(eps, x.dtype()))), mlx::astype(Array(1.0f), x.dtype()));
  const Array negative = mlx::add(mlx::subtract(mlx::multiply(an, e), mlx::multiply(an, x)), bx);
  return mlx::where(mlx::greater(x, dt), positive, negative);
}

MLPSpec mlpSpec(int64_t dims, int64_t hiddenDims, Activation activation) {
  MLPSpec s;
  s.dims = dims;
  s.hiddenDims = hiddenDims;
  s.activation = activation;
  return s;
}

MLP::MLP(const MLPSpec& s) : spec(s) {
  if (s.gated && s.fusedGateUp) {
    upProj = makeLinear(s.projection, s.dims, 2 * s.hiddenDims, s.bias);
    registerModule(s.names.gateUp, &upProj);
  } else {
    if (s.gated) {
      gateProj = makeLinear(s.projection, s.dims, s.hiddenDims, s.bias);
      registerModule(s.names.gate, &gateProj);
    }
    upProj = makeLinear(s.projection, s.dims, s.hiddenDims, s.bias);
    registerModule(s.names.up, &upProj);
  }
  downProj = makeLinear(s.projection, s.hiddenDims, s.dims, s.bias);
  registerModule(s.names.down, &downProj);
  if (s.subNormEps) {
    subNorm = std::make_shared<Norm>(s.hiddenDims, NormSpec{NormKind::rms, *s.subNormEps});
    registerModule(s.names.subNorm, &subNorm);
  }
  if (s.activation == Activation::xielu) {
    xielu = std::make_shared<XIELU>();
    registerModule("act_fn", &xielu);
  }
}

Array MLP::operator()(const Array& x) const {
  Array inner;
  if (spec.gated && spec.fusedGateUp) {
    auto gu = mlx::split((*upProj)(x), 2, -1);
    inner = mlx::multiply(activate(spec.activation, gu[0]), gu[1]);
  } else if (xielu) {
    inner = (*xielu)((*upProj)(x));
  } else if (!gateProj) {
    inner = activate(spec.activation, (*upProj)(x));
  } else {
    auto gu = mlx::nn::applyLinears(x, {gateProj.get(), upProj.get()});
    if (spec.gateCutoff) {
      const Array& g = gu[0];
      Array cutoff = mlx::add(mlx::mean(g, -1, true),
                              mlx::multiply(mlx::sqrt(mlx::var(g, {-1}, true)), mlx::astype(Array(*spec.gateCutoff), g.dtype())));
      gu[0] = mlx::maximum(mlx::subtract(g, cutoff), mlx::zerosLike(g));
    }
    inner = mlx::multiply(activate(spec.activation, gu[0]), gu[1]);
  }
  return (*downProj)(subNorm ? (*subNorm)(inner) : inner);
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

// Shapes only: a configuration may ask for any size within the limits, and memory comes with the
// checkpoint's tensors (or materialize()), as for every other parameter.
RouterGate::RouterGate(int64_t dims, int64_t numExperts, const std::string& linearKey, const std::string& biasKey) {
  if (linearKey.empty()) {
    weight = Array::unallocated({numExperts, dims}, mlx::float32);
    registerParameter("weight", &weight, {Init::kZeros});
  } else {
    linear = std::make_shared<Linear>(dims, numExperts, false);
    registerModule(linearKey, &linear);
  }
  if (!biasKey.empty()) {
    bias = Array::unallocated({numExperts}, mlx::float32);
    registerParameter(biasKey, &bias, {Init::kZeros});
  }
}

Array RouterGate::logits(const Array& x) const { return linear ? (*linear)(x) : mlx::matmul(x, mlx::transpose(*weight)); }

RouterSpec groupedRouter(int64_t experts, int64_t topK, RouterScore score, bool normTopK, int64_t groups, int64_t topkGroup,
                         float routedScaling) {
  RouterSpec s;
  s.numExperts = experts;
  s.topK = topK;
  s.score = score;
  s.normTopK = topK >= 2 && normTopK;
  s.groups = groups > 1 ? groups : 1;
  s.topkGroup = groups > 1 ? topkGroup : 1;
  s.routedScaling = routedScaling;
  return s;
}

MoESpec correctedMoE(int64_t dims, int64_t expertHiddenDims, const RouterSpec& router, const MLPSpec& dense,
                     std::optional<int64_t> sharedExperts) {
  MoESpec moe;
  moe.dims = dims;
  moe.hiddenDims = expertHiddenDims;
  moe.router = router;
  moe.selectionBias = SelectionBias::inGate;
  moe.selectionBiasKey = "e_score_correction_bias";
  if (sharedExperts && *sharedExperts >= 1) {
    moe.sharedExpert = dense;
    moe.sharedExpert->hiddenDims = expertHiddenDims * *sharedExperts;
  }
  moe.sharedExpertKey = "shared_experts";
  return moe;
}

SparseMoE::SparseMoE(const MoESpec& s) : spec(s) {
  const int64_t E = s.router.numExperts;
  const bool biasInGate = s.selectionBias == SelectionBias::inGate;
  if (biasInGate || !s.gateLinearKey.empty()) {
    routerGate = std::make_shared<RouterGate>(s.dims, E, s.gateLinearKey, biasInGate ? s.selectionBiasKey : "");
    registerModule(s.gateKey, &routerGate);
  } else if (!s.gateKey.empty()) {
    gate = std::make_shared<Linear>(s.dims, E, s.gateBias);
    registerModule(s.gateKey, &gate);
  }
  if (s.selectionBias == SelectionBias::inBlock) {
    selectionBias = Array::unallocated({E}, mlx::float32);
    registerParameter(s.selectionBiasKey, &selectionBias, {Init::kZeros});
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
  if (routerGate) return routeExperts(spec.router, routerGate->logits(x), routerGate->bias ? routerGate->bias : selectionBias);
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
