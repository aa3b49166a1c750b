// The Qwen3 download reads the size of the table a published token-embedding graph looks up from
// the graph's nodes. Every input gives a shape within the bounds or a ModelError.

#include <cstdint>
#include <string_view>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralAdapters/TokenEmbeddingTable.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto shape = platform::nn::embeddingTableShape(std::string_view(reinterpret_cast<const char*>(data), size));
    check(shape.rows >= 1 && shape.width >= 1 && shape.rows * shape.width <= (int64_t{1} << 28),
          "a table shape outside the bounds");
  } catch (const platform::nn::ModelError&) {
  }
  return 0;
}
