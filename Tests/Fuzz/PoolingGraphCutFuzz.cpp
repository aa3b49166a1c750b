// A published speaker-embedding graph is cut before its pooling. Every input gives a cut or a
// std::runtime_error; a cut's linear layer holds the values its sizes promise.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/NeuralRuntime/PoolingGraphCut.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto cut = platform::nn::cutBeforePooling(bytes, "embs");
    check(static_cast<int64_t>(cut.weight.size()) == cut.embeddingSize * cut.statisticsSize,
          "the linear layer's weight does not fill its shape");
    check(static_cast<int64_t>(cut.bias.size()) == cut.embeddingSize, "the bias does not fit the layer");
    check(!cut.featureMapName.empty() && !cut.graph.empty(), "a cut without a feature map");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
