#include "Parlance/Blocks/Layer.hpp"

namespace parlance {

std::shared_ptr<mlx::nn::Linear> makeLinear(const LinearFactory& factory, int64_t inputs, int64_t outputs, bool bias) {
  return factory ? factory(inputs, outputs, bias) : std::make_shared<mlx::nn::Linear>(inputs, outputs, bias);
}

}  // namespace parlance
