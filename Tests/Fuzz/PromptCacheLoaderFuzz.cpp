// Prompt-cache loading from arbitrary bytes: every outcome is a cache list or an error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "MLX/Error.hpp"
#include "ParlanceCommon/KVCache/PromptCache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto [caches, metadata] = parlance::loadPromptCache(std::span<const uint8_t>(data, size));
    for (const auto& cache : caches) (void)cache->state();
  } catch (const parlance::KVCacheError&) {
  } catch (const mlx::Error&) {
  }
  return 0;
}
