// A Whisper export's feature-extractor configuration comes with the downloaded model. Every input
// gives a band count the log-mel can be built with, or a ModelError.

#include <cstdint>
#include <string_view>

#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/WhisperFeatureConfig.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t bands = 0;
  try {
    bands = platform::nn::whisperMelBands(text, "MelSpectrogram.mlmodelc");
  } catch (const platform::nn::ModelError&) {
    return 0;
  }
  fuzzsupport::check(bands >= 1 && bands <= platform::features::WhisperMelSpectrogram::maxMels, "a band count out of range");
  return 0;
}
