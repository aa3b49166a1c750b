// Any bytes: a value or a Json5Error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/Json5/Json5.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto value = platform::json5::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const platform::json5::Json5Error&) {
  }
  return 0;
}
