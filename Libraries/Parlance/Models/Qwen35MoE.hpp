#pragma once
// Qwen35 with routed experts ("qwen3_5_moe"): the Qwen35 model of Qwen35.hpp, whose every layer's
// "mlp" is a mixture of experts (softmax router "gate", experts "switch_mlp", gated
// "shared_expert") because its configuration has num_experts above 0. It differs from Qwen35Model
// only in sanitize(), which first splits an unconverted checkpoint's fused expert tensors
// "mlp.experts.gate_up_proj" [E, 2I, H] (gate rows first) and "mlp.experts.down_proj".

#include "Parlance/Models/Qwen35.hpp"

namespace parlance {

class Qwen35MoEModel : public Qwen35Model {
 public:
  using Qwen35Model::Qwen35Model;
  std::string typeName() const override { return "Qwen35MoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
};

}  // namespace parlance
