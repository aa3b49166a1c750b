// The start latent is read out of a published flow-model graph's bytes. Every input gives a
// latent of the width asked for or a std::runtime_error.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto latent = platform::nn::pockettts::readStartLatent(
        std::string_view(reinterpret_cast<const char*>(data), size), "sequence", 32);
    check(latent.values.size() == 32, "a start latent of another width");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
