// A Whisper or NeMo CTC export's feature-extractor configuration comes with the downloaded model.
// Every input gives a band count the log-mel can be built with, or a ModelError, for either.

#include <cstdint>
#include <string_view>

#include "Platform/AudioFeatures/NeMoMelSpectrogram.hpp"
#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"
#include "Platform/NeuralAdapters/NeMoFeatureConfig.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralAdapters/WhisperFeatureConfig.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const int64_t bands = platform::nn::whisperMelBands(text, "MelSpectrogram.mlmodelc");
    fuzzsupport::check(bands >= 1 && bands <= platform::features::WhisperMelSpectrogram::maxMels,
                       "a Whisper band count out of range");
  } catch (const platform::nn::ModelError&) {
  }
  try {
    const int64_t bands = platform::nn::nemoMelBands(text, "MelSpectrogram.mlmodelc");
    fuzzsupport::check(bands >= 1 && bands <= platform::features::NeMoMelSpectrogram::maxMels,
                       "a NeMo band count out of range");
  } catch (const platform::nn::ModelError&) {
  }
  return 0;
}
