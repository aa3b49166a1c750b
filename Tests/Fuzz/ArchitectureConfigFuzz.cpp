// "config.json" as the architectures of the model-type table decode it, build their module trees
// from it and write their records back: every built model type gets the same bytes. Bad input
// must only throw, and no configuration may build an unbounded model.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Parlance/LLMTypeRegistry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& row : parlance::LLMTypeRegistry::rows()) {
    if (!row.creator) continue;
    try {
      auto model = row.creator(bytes);
      (void)model->newCache(std::nullopt);
      (void)row.encodeConfiguration(bytes).dump();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
