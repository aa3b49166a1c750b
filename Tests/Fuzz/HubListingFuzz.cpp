// Any listing body: checked entries or a HubError, never a crash; every accepted path is safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/ModelHub/HubClient.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& entry : platform::modelhub::parseListing(text, "sub"))
      if (!platform::modelhub::isSafeRelativePath(entry.path) || !entry.path.starts_with("sub/")) std::abort();
  } catch (const platform::modelhub::HubError&) {
  }
  const size_t half = text.size() / 2;
  (void)platform::modelhub::globMatches(text.substr(0, half), text.substr(half));
  return 0;
}
