#include "Platform/NeuralAdapters/NeMoFeatureConfig.hpp"

#include "Platform/AudioFeatures/NeMoMelSpectrogram.hpp"
#include "Platform/NeuralAdapters/FeatureExtractorConfig.hpp"

namespace platform::nn {

int64_t nemoMelBands(std::string_view configText, const std::string& bundleName) {
  using Mel = features::NeMoMelSpectrogram;
  static const FeatureExtractorRule rule{"ParakeetFeatureExtractor",
                                         Mel::maxMels,
                                         {{"sampling_rate", Mel::sampleRate},
                                          {"n_fft", Mel::nFFT},
                                          {"win_length", Mel::winLength},
                                          {"hop_length", Mel::hopLength},
                                          {"preemphasis", Mel::preemph}}};
  return featureExtractorBands(configText, bundleName, rule);
}

}  // namespace platform::nn
