// A published speaker-embedding graph is cut at its pooling. Every input gives a cut or a
// std::runtime_error; a cut names its feature map and statistics and holds both graphs.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/NeuralAdapters/PoolingGraphCut.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto cut = platform::nn::cutAtPooling(bytes, "embs");
    check(!cut.featureMapName.empty() && !cut.statisticsName.empty(), "a cut without a feature map or statistics");
    check(!cut.head.empty() && !cut.tail.empty(), "a cut without both of its graphs");
    check(cut.outputName == "embs", "the tail gives another output");
    check(cut.statisticsAxis == 1 || cut.statisticsAxis < 0, "statistics joined along the batch or a later axis");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
