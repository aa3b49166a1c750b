#include "CorvaneAudio/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/Shared/ANEMemoryOptimizer.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;

// Repeats the first `filled` values of `row` after themselves until `length` values are set.
void repeatToFill(float* row, std::int64_t filled, std::int64_t length) {
  while (filled > 0 && filled < length) {
    const std::int64_t n = std::min(filled, length - filled);
    std::memcpy(row + filled, row, static_cast<std::size_t>(n) * sizeof(float));
    filled += n;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(nn::Model embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  AppLogger("EmbeddingExtractor").info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
  std::vector<std::vector<float>> embeddings;
  if (masks.empty()) return embeddings;
  const auto frames = static_cast<std::int64_t>(masks.front().size());
  const std::int64_t samples = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), windowSamples);

  nn::MultiArray waveform = memoryOptimizer_->createAlignedArray({3, windowSamples}, nn::MultiArrayDataType::float32);
  nn::MultiArray mask = memoryOptimizer_->createAlignedArray({3, frames}, nn::MultiArrayDataType::float32);

  // Row 0 of the waveform: the audio, repeated to fill the window.
  float* wave = waveform.data<float>();
  if (samples > 0) std::memcpy(wave, audio.data(), static_cast<std::size_t>(samples) * sizeof(float));
  repeatToFill(wave, samples, windowSamples);

  // The mask's frames in proportion to the audio's share of a full window, rounded half up.
  const std::int64_t maskFrames = (frames * samples + windowSamples / 2) / windowSamples;
  float* maskRow = mask.data<float>();
  const std::int64_t maskRowExtent = mask.strides().empty() ? 0 : mask.strides()[0];

  for (const auto& m : masks) {
    float activity = 0;
    for (float v : m) activity += v;
    if (!(activity >= minActivityThreshold)) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    std::memset(maskRow, 0, static_cast<std::size_t>(3 * maskRowExtent) * sizeof(float));
    const std::int64_t copied = std::min<std::int64_t>({maskFrames, static_cast<std::int64_t>(m.size()), frames});
    if (copied > 0) std::memcpy(maskRow, m.data(), static_cast<std::size_t>(copied) * sizeof(float));
    repeatToFill(maskRow, copied, frames);

    const ZeroCopyDiarizerFeatureProvider input({{"waveform", waveform}, {"mask", mask}});
    const nn::DictionaryFeatureProvider output = wespeakerModel_.prediction(input);
    std::vector<float> embedding(embeddingSize, 0.0f);
    if (auto array = output.multiArray("embedding")) {
      try {
        const auto view = memoryOptimizer_->createZeroCopyView(*array, {static_cast<std::int64_t>(embeddingSize)}, 0);
        embedding = view.toFloatVector();
      } catch (const DiarizerError&) {
        // Fewer than 256 values: take what there is.
        const auto values = array->toFloatVector();
        std::copy_n(values.begin(), std::min(values.size(), embeddingSize), embedding.begin());
      }
    }
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace corvane
