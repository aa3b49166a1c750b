#include "CorvaneAudio/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/Shared/ANEMemoryOptimizer.hpp"
#include "CorvaneAudio/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;

// Class index -> local speakers, as flags.
constexpr float kPowerset[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};

}  // namespace

SegmentationProcessor::SegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<float>> SegmentationProcessor::powersetToSpeakers(std::span<const float> scores,
                                                                          std::int64_t frames, std::int64_t classes) {
  std::vector<std::vector<float>> out(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)),
                                      std::vector<float>(localSpeakers, 0.0f));
  if (classes < 1) return out;
  for (std::int64_t f = 0; f < frames; ++f) {
    const float* row = scores.data() + f * classes;
    std::int64_t best = 0;
    for (std::int64_t c = 1; c < classes; ++c)
      if (row[c] > row[best]) best = c;  // only a strictly greater score replaces
    if (best < 7) std::copy_n(kPowerset[best], localSpeakers, out[static_cast<std::size_t>(f)].begin());
  }
  return out;
}

std::pair<SegmentationFrames, nn::DictionaryFeatureProvider> SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, const nn::Model& segmentationModel, std::int64_t chunkSize) const {
  nn::MultiArray audio = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, nn::MultiArrayDataType::float32);
  memoryOptimizer_->optimizedCopy(audioChunk.first(std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(
                                                                                                std::max<std::int64_t>(chunkSize, 0)))),
                                  audio, 0, true);
  const ZeroCopyDiarizerFeatureProvider input({{"audio", audio}});
  nn::DictionaryFeatureProvider output = segmentationModel.prediction(input);

  const auto segments = output.multiArray("segments");
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const auto& shape = segments->shape();
  if (shape.size() < 3 || shape[0] < 1)
    throw DiarizerError::processingFailed("Unexpected segments output shape " + segments->shapeString());
  const std::int64_t frames = shape[1], classes = shape[2];
  std::vector<float> scores = segments->toFloatVector();
  scores.resize(static_cast<std::size_t>(frames * classes));  // batch element 0
  return {SegmentationFrames{powersetToSpeakers(scores, frames, classes)}, std::move(output)};
}

}  // namespace corvane
