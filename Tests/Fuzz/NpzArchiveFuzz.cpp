// PLDA parameters arrive as numpy archives with a downloaded model. Every input gives arrays or
// an NpzError; what comes back holds the values its shapes promise, within the limits.

#include <cstdint>
#include <string_view>

#include "Platform/NeuralRuntime/NpzArchive.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const platform::nn::NpzLimits limits{.maxEntries = 8, .maxElements = 1 << 16};
  for (bool archive : {true, false}) {
    try {
      const auto arrays = archive ? platform::nn::readNpz(bytes, limits)
                                  : std::map<std::string, platform::nn::NpyArray>{{"", platform::nn::readNpy(bytes, 1 << 16)}};
      int64_t total = 0;
      for (const auto& [name, array] : arrays) {
        int64_t count = 1;
        for (int64_t d : array.shape) count *= d;
        check(count == static_cast<int64_t>(array.values.size()), "an array's values do not fill its shape");
        total += count;
      }
      check(total <= (1 << 16), "more values than the limit allows");
    } catch (const platform::nn::NpzError&) {
    }
  }
  return 0;
}
