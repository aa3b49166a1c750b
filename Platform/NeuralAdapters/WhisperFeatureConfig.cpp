#include "Platform/NeuralAdapters/WhisperFeatureConfig.hpp"

#include "Platform/NeuralAdapters/FeatureExtractorConfig.hpp"

namespace platform::nn {

int64_t whisperMelBands(std::string_view configText, const std::string& bundleName) {
  static const FeatureExtractorRule rule{
      "WhisperFeatureExtractor",
      512,
      {{"sampling_rate", 16000}, {"n_fft", 400}, {"hop_length", 160}, {"n_samples", 480000}, {"nb_max_frames", 3000}}};
  return featureExtractorBands(configText, bundleName, rule);
}

}  // namespace platform::nn
