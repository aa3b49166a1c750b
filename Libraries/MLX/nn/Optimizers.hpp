#pragma once
// Training a module: the gradient of a loss with respect to its trainable parameters, and the
// Adam optimizer that applies it.
//
//   auto step = nn::valueAndGrad(model, [&] { return std::vector<Array>{loss(model, batch)}; });
//   optimizer.update(model, step.gradients);

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MLX/Autograd.hpp"
#include "MLX/nn/Module.hpp"

namespace mlx::nn {

struct ModuleGradient {
  std::vector<Array> values;  // f's results
  ParameterMap gradients;     // by the trainable parameters' dotted keys
};

// Runs f with the model's trainable parameters tracked and differentiates f's first result (one
// element). The model's parameters are the same arrays afterwards, also when f throws.
ModuleGradient valueAndGrad(Module& model, const std::function<std::vector<Array>()>& f);

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  // One step: the model's parameters named in `gradients` move against them.
  virtual void update(Module& model, const ParameterMap& gradients) = 0;
};

// Adam: m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, and
// w -= lr m / (sqrt(v) + eps), with m and v divided by 1 - b^t first when biasCorrection is set.
// The moments are float32 and kept per parameter key.
class Adam : public Optimizer {
 public:
  explicit Adam(float learningRate, float beta1 = 0.9f, float beta2 = 0.999f, float eps = 1e-8f, bool biasCorrection = false);

  void update(Module& model, const ParameterMap& gradients) override;
  int64_t step() const { return step_; }
  float learningRate;

 private:
  float beta1_, beta2_, eps_;
  bool biasCorrection_;
  int64_t step_ = 0;
  std::map<std::string, Array> m_, v_;
};

}  // namespace mlx::nn
