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
    case Activation::xielu: break;  // trainable: the MLP's own XIELU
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
    inner = mlx::multiply(activate(spec.activation, gu[0]), gu[1]);
  }
  return (*downProj)(subNorm ? (*subNorm)(inner) : inner);
}

SparseMoE::SparseMoE(const MoESpec& s) : spec(s) {
  gate = std::make_shared<Linear>(s.dims, s.numExperts, false);
  registerModule("gate", &gate);
  switchMLP = std::make_shared<SwitchGLU>(s.dims, s.hiddenDims, s.numExperts,
                                          [a = s.activation](const Array& x) { return activate(a, x); });
  registerModule("switch_mlp", &switchMLP);
  if (s.sharedExpertHiddenDims > 0) {
    sharedExpert = std::make_shared<MLP>(mlpSpec(s.dims, s.sharedExpertHiddenDims, s.activation));
    registerModule("shared_expert", &sharedExpert);
    if (s.sharedExpertGate) {
      sharedExpertGate = std::make_shared<Linear>(s.dims, 1, false);
      registerModule("shared_expert_gate", &sharedExpertGate);
    }
  }
}

std::pair<Array, Array> SparseMoE::route(const Array& x) const {
  Array probabilities = mlx::softmax((*gate)(x), -1, true);
  const int kth = static_cast<int>(spec.numExperts - spec.topK);
  Array indices = mlx::slice(mlx::argpartition(probabilities, kth, -1), -1, kth, spec.numExperts);
  Array scores = mlx::takeAlongAxis(probabilities, indices, -1);
  if (spec.normTopKProb) scores = mlx::divide(scores, mlx::sum(scores, -1, true));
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
