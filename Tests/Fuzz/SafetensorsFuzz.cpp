// The safetensors reader on arbitrary bytes: it either returns arrays that lie inside the input or
// throws mlx::Error; anything else (a crash, an out-of-bounds read) is a finding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    mlx::SafetensorsContents c = mlx::loadSafetensors(std::span<const uint8_t>(data, size));
    for (const auto& [name, a] : c.arrays) {
      // Touch every element through a conversion so that a wrong extent would be read.
      if (a.size() > 0 && a.size() < (1 << 16)) (void)mlx::sum(mlx::astype(a, mlx::float32)).item<float>();
    }
  } catch (const mlx::Error&) {
  }
  return 0;
}
