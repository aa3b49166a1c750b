// Descriptors arrive with downloaded model bundles. Every input gives a descriptor or a
// ModelError; an accepted descriptor declares only shapes that can be allocated.

#include <cstdint>
#include <string_view>

#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/ModelAdapter.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::nn::BundleDescriptor descriptor;
  try {
    descriptor = platform::nn::parseBundleDescriptor(text, "Fuzz.mlmodelc");
  } catch (const platform::nn::ModelError&) {
    return 0;
  }
  const auto& d = descriptor.description;
  if (descriptor.adapter) {
    // An adapter's options are read as its kind reads them: in the range asked for, or a ModelError.
    platform::nn::detail::AdapterContext context;
    context.bundleName = "Fuzz.mlmodelc";
    context.adapter = *descriptor.adapter;
    try {
      const int64_t bands = context.integerOption("melBands", std::nullopt, 1, 512);
      check(bands >= 1 && bands <= 512, "mel bands out of range");
    } catch (const platform::nn::ModelError&) {
    }
    try {
      for (const auto& [layer, head] : context.integerPairsOption("alignmentHeads", 1024, 4096))
        check(layer >= 0 && head >= 0 && layer < 1024 && head < 1024, "an alignment head out of range");
    } catch (const platform::nn::ModelError&) {
    }
    try {
      (void)context.textOption("weights", "weights");
      (void)context.numberOption("scale", 1.0);
      (void)context.flagOption("subtractMean", true);
    } catch (const platform::nn::ModelError&) {
    }
  }
  check(d.inputNames.size() == d.inputDescriptionsByName.size(), "input names and descriptions differ");
  for (const auto& [name, feature] : d.inputDescriptionsByName)
    check(feature.allowsShape(feature.multiArrayConstraint.shape), "an input refuses its own default shape");
  for (const auto& [name, feature] : d.stateDescriptionsByName) {
    int64_t elements = 1;
    for (int64_t size : feature.multiArrayConstraint.shape) elements *= size;
    check(elements <= (int64_t{1} << 28), "a state larger than a state may be");
    if (elements <= 4096) platform::nn::MultiArray(feature.multiArrayConstraint.shape, feature.multiArrayConstraint.dataType);
  }
  return 0;
}
