// LoRA training data files: the JSON Lines and plain-text readers over arbitrary bytes. Bad input
// must only throw.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Parlance/LoRA/LoRAData.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parlance::splitLines(text);
  try {
    (void)parlance::parseJSONL(text);
  } catch (const std::exception&) {
  }
  return 0;
}
