#include "Parlance/Models/Qwen35MoE.hpp"

#include "MLX/Ops.hpp"

namespace parlance {

WeightMap Qwen35MoEModel::sanitize(WeightMap weights) const {
  weights = rewritePrefixes(std::move(weights));
  for (int64_t i = 0; i < languageModel->configuration.hiddenLayers; ++i) {
    const std::string p = "language_model.model.layers." + std::to_string(i) + ".mlp";
    auto fused = weights.find(p + ".experts.gate_up_proj");
    if (fused == weights.end()) continue;
    mlx::Array t = fused->second;
    weights.erase(fused);
    const int64_t rows = t.shape(-2), mid = rows / 2;
    weights.insert_or_assign(p + ".switch_mlp.gate_proj.weight", mlx::slice(t, -2, 0, mid));
    weights.insert_or_assign(p + ".switch_mlp.up_proj.weight", mlx::slice(t, -2, mid, rows));
    if (auto down = weights.find(p + ".experts.down_proj"); down != weights.end()) {
      weights.insert_or_assign(p + ".switch_mlp.down_proj.weight", down->second);
      weights.erase(p + ".experts.down_proj");
    }
  }
  return languageModel->sanitize(std::move(weights));
}

}  // namespace parlance
