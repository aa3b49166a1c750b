#include "MLX/nn/Optimizers.hpp"

#include <cmath>

#include "MLX/Ops.hpp"

namespace mlx::nn {

ModuleGradient valueAndGrad(Module& model, const std::function<std::vector<Array>()>& f) {
  const ParameterMap original = model.trainableParameters();
  std::vector<std::string> keys;
  std::vector<Array> arrays;
  for (const auto& [key, array] : original) {
    keys.push_back(key);
    arrays.push_back(array);
  }
  autograd::ValueAndGradient result;
  try {
    result = autograd::valueAndGrad(arrays, [&](const std::vector<Array>& tracked) {
      ParameterMap withNodes;
      for (size_t i = 0; i < keys.size(); ++i) withNodes.emplace(keys[i], tracked[i]);
      model.update(withNodes, Verify::kNone);
      return f();
    });
  } catch (...) {
    model.update(original, Verify::kNone);
    throw;
  }
  model.update(original, Verify::kNone);
  ModuleGradient out{std::move(result.values), {}};
  for (size_t i = 0; i < keys.size(); ++i) out.gradients.emplace(keys[i], std::move(result.gradients[i]));
  return out;
}

Adam::Adam(float lr, float beta1, float beta2, float eps, bool biasCorrection)
    : learningRate(lr), beta1_(beta1), beta2_(beta2), eps_(eps), biasCorrection_(biasCorrection) {}

void Adam::update(Module& model, const ParameterMap& gradients) {
  autograd::NoGrad plain;
  ++step_;
  const ParameterMap current = model.trainableParameters();
  ParameterMap updated;
  for (const auto& [key, g] : gradients) {
    auto at = current.find(key);
    if (at == current.end()) continue;  // no longer trainable
    const Array gf = astype(g, Dtype::Float32);
    auto [m, freshM] = m_.try_emplace(key, zerosLike(gf));
    auto [v, freshV] = v_.try_emplace(key, zerosLike(gf));
    m->second = add(multiply(m->second, Array(beta1_)), multiply(gf, Array(1.0f - beta1_)));
    v->second = add(multiply(v->second, Array(beta2_)), multiply(square(gf), Array(1.0f - beta2_)));
    Array mHat = m->second, vHat = v->second;
    if (biasCorrection_) {
      mHat = divide(mHat, Array(static_cast<float>(1.0 - std::pow(beta1_, static_cast<double>(step_)))));
      vHat = divide(vHat, Array(static_cast<float>(1.0 - std::pow(beta2_, static_cast<double>(step_)))));
    }
    const Array delta = divide(multiply(mHat, Array(learningRate)), add(sqrt(vHat), Array(eps_)));
    const Array& w = at->second;
    updated.emplace(key, astype(subtract(astype(w, Dtype::Float32), delta), w.dtype()));
  }
  model.update(updated, Verify::kNone);
}

}  // namespace mlx::nn
