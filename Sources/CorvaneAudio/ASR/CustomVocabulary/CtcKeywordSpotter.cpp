#include "CorvaneAudio/ASR/CustomVocabulary/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "CorvaneAudio/Shared/FormattedText.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

namespace nn = platform::nn;

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

nn::MultiArray int32Scalar(int64_t value) {
  nn::MultiArray array({1}, nn::MultiArrayDataType::int32);
  array.set(0, static_cast<double>(value));
  return array;
}

bool fitsInt32(double value) {
  return std::isfinite(value) && value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temperature) {
  std::vector<float> out(row.begin(), row.end());
  if (out.empty()) return out;
  if (temperature != 1.0f)
    for (float& x : out) x /= temperature;
  const float m = *std::max_element(out.begin(), out.end());
  float sum = 0;
  for (float x : out) sum += std::exp(x - m);
  const float logSum = std::log(sum);
  for (float& x : out) x = (x - m) - logSum;
  return out;
}

CtcLogProbs CtcKeywordSpotter::trimLogProbs(CtcLogProbs logProbs, int64_t audioSampleCount) const {
  const auto frames = static_cast<int64_t>(logProbs.size());
  if (frames == 0 || audioSampleCount >= maxModelSamples) return logProbs;
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
  const auto valid = static_cast<int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
  const int64_t kept = std::max<int64_t>(1, std::min(frames, valid));
  if (debugMode) {
    logger.debug("[DEBUG] Trimming CTC frames:");
    logger.debug("[DEBUG]   totalFrames=" + std::to_string(frames) + ", sampleCount=" + std::to_string(audioSampleCount) +
                 ", maxModelSamples=" + std::to_string(maxModelSamples));
    logger.debug(formatted("[DEBUG]   samplesPerFrame=%.1f, validFrames=%lld, clampedFrames=%lld", samplesPerFrame,
                           static_cast<long long>(valid), static_cast<long long>(kept)));
  }
  logProbs.resize(static_cast<std::size_t>(kept));
  return logProbs;
}

std::vector<std::pair<int64_t, int64_t>> CtcKeywordSpotter::windowRanges(int64_t total) const {
  std::vector<std::pair<int64_t, int64_t>> windows;
  const int64_t stride = maxModelSamples - chunkOverlapSamples;
  if (stride <= 0 || chunkOverlapSamples < 0 || sampleRate <= 0)
    throw ASRError::processingFailed("CTC windows need a positive sample rate and an overlap shorter than the window");
  for (int64_t start = 0;;) {
    windows.emplace_back(start, std::min(total, start + maxModelSamples));
    if (start + maxModelSamples >= total) break;
    start += stride;
    if (start >= total) break;
  }
  return windows;
}

void CtcKeywordSpotter::appendWindow(CtcLogProbs& matrix, CtcLogProbs window, int64_t overlapFrames) {
  const std::size_t rows = matrix.size();
  const std::size_t blended = std::min({window.size(), rows, static_cast<std::size_t>(std::max<int64_t>(0, overlapFrames))});
  for (std::size_t j = 0; j < blended; ++j) {
    std::vector<float>& old = matrix[rows - blended + j];
    const std::vector<float>& fresh = window[j];
    for (std::size_t v = 0; v < old.size() && v < fresh.size(); ++v) old[v] = 0.5f * (old[v] + fresh[v]);
  }
  matrix.insert(matrix.end(), std::make_move_iterator(window.begin() + static_cast<std::ptrdiff_t>(blended)),
                std::make_move_iterator(window.end()));
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples) const {
  if (!models.melSpectrogram || !models.encoder) throw ASRError::processingFailed("CTC models are not loaded");
  const int64_t count = std::min<int64_t>(maxModelSamples, static_cast<int64_t>(audioSamples.size()));

  // The "audio" input: the model's declared rank (1 unless it says 2) and element type.
  const auto& inputs = models.melSpectrogram->modelDescription().inputDescriptionsByName;
  const auto audioInput = inputs.find("audio");
  const bool rank2 = audioInput != inputs.end() && audioInput->second.multiArrayConstraint.shape.size() == 2;
  const bool half = audioInput != inputs.end() &&
                    audioInput->second.multiArrayConstraint.dataType == nn::MultiArrayDataType::float16;
  const std::vector<int64_t> shape = rank2 ? std::vector<int64_t>{1, maxModelSamples} : std::vector<int64_t>{maxModelSamples};
  nn::MultiArray audio(shape, half ? nn::MultiArrayDataType::float16 : nn::MultiArrayDataType::float32);
  if (half) {
    auto* out = audio.data<nn::Float16>();
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<nn::Float16>(audioSamples[static_cast<std::size_t>(i)]);
  } else {
    std::copy_n(audioSamples.data(), count, audio.data<float>());
  }
  if (debugMode) {
    float absMax = 0;
    double sum = 0;
    for (int64_t i = 0; i < count; ++i) {
      absMax = std::max(absMax, std::fabs(audioSamples[static_cast<std::size_t>(i)]));
      sum += audioSamples[static_cast<std::size_t>(i)];
    }
    logger.debug(formatted("  Audio input: count=%lld/%lld, abs_max=%.4f, mean=%.6f", static_cast<long long>(count),
                           static_cast<long long>(maxModelSamples), absMax, count > 0 ? sum / static_cast<double>(count) : 0.0));
    std::string middle = "  mid_5=[";
    for (int64_t i = count / 2; i < std::min(count, count / 2 + 5); ++i)
      middle += (i > count / 2 ? ", " : "") + formatted("%.4f", audioSamples[static_cast<std::size_t>(i)]);
    logger.debug(middle + "]");
  }

  const nn::DictionaryFeatureProvider melInput{{"audio", audio}, {"audio_length", int32Scalar(count)}};
  const nn::DictionaryFeatureProvider melOutput = models.melSpectrogram->prediction(melInput, nn::PredictionOptions{});
  const std::optional<nn::MultiArray> features = melOutput.multiArray("melspectrogram_features");
  if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
  const std::vector<int64_t>& featureShape = features->shape();
  std::optional<int64_t> melLength;
  if (const auto length = melOutput.multiArray("mel_length"); length && length->count() > 0) {
    const double value = length->at(0);
    melLength = fitsInt32(value) ? static_cast<int64_t>(value) : 0;
  } else if (!featureShape.empty()) {
    melLength = featureShape.back();
  }
  if (featureShape.size() == 4) melLength = featureShape[2];
  if (debugMode)
    logger.debug("Mel features shape: " + shapeText(featureShape) +
                 ", mel_length: " + (melLength ? std::to_string(*melLength) : "nil"));

  const int64_t length = melLength.value_or(featureShape.empty() ? 0 : featureShape.back());
  if (length < 1 || length > std::numeric_limits<int32_t>::max())
    throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  nn::DictionaryFeatureProvider encoderInput{{"melspectrogram_features", *features}, {"mel_length", int32Scalar(length)}};
  nn::MultiArray one({1, 1, 1, 1}, nn::MultiArrayDataType::float16);
  one.set(0, 1.0);
  encoderInput.set("input_1", one);
  const nn::DictionaryFeatureProvider encoderOutput = models.encoder->prediction(encoderInput, nn::PredictionOptions{});
  const std::optional<nn::MultiArray> raw = encoderOutput.multiArray("ctc_head_raw_output");
  const std::optional<nn::MultiArray> softmaxed = encoderOutput.multiArray("ctc_head_output");
  if (debugMode)
    logger.debug(std::string("CTC outputs available: ctc_head_raw_output=") + (raw ? "true" : "false") +
                 ", ctc_head_output=" + (softmaxed ? "true" : "false"));
  const std::optional<nn::MultiArray>& output = raw ? raw : softmaxed;
  if (!output)
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  if (debugMode) {
    logger.debug("CTC raw output shape: " + shapeText(output->shape()));
    logger.debug(std::string("Using output: ") + (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
  }

  // Rows from [1, T, V] or [1, V, 1, T].
  const std::vector<int64_t>& dims = output->shape();
  if (dims.size() != 3 && dims.size() != 4)
    throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(dims));
  const bool timeMajor = dims.size() == 3;
  const int64_t frames = timeMajor ? dims[1] : dims[3];
  const int64_t classes = timeMajor ? dims[2] : dims[1];
  CtcLogProbs rows;
  if (frames >= 1 && classes >= 1) {
    // A bundle may leave the shape undeclared: a zero-size batch or height leaves no [0, t, v] or
    // [0, v, 0, t] to read. With every dimension at least 1, every index below is in the array.
    if (output->count() == 0)
      throw ASRError::processingFailed("CTC output of shape " + shapeText(dims) + " holds no values");
    const std::vector<float> values = output->toFloatVector();
    rows.reserve(static_cast<std::size_t>(frames));
    std::vector<float> row(static_cast<std::size_t>(classes));
    for (int64_t t = 0; t < frames; ++t) {
      for (int64_t v = 0; v < classes; ++v) {
        const int64_t index = timeMajor ? t * classes + v : v * dims[2] * dims[3] + t;
        row[static_cast<std::size_t>(v)] = values[static_cast<std::size_t>(index)];
      }
      std::vector<float> normalized = logSoftmax(row, temperature);
      if (blankBias != 0 && blankId >= 0 && blankId < classes) normalized[static_cast<std::size_t>(blankId)] -= blankBias;
      rows.push_back(std::move(normalized));
    }
  }

  const auto total = static_cast<int64_t>(rows.size());
  CtcLogProbResult result;
  result.logProbs = trimLogProbs(std::move(rows), count);
  result.totalFrames = static_cast<int64_t>(result.logProbs.size());
  result.frameDuration = result.totalFrames > 0 ? (static_cast<double>(count) / static_cast<double>(result.totalFrames)) /
                                                      static_cast<double>(sampleRate)
                                                : 0.0;
  result.audioSamplesUsed = count;
  if (debugMode)
    logger.debug("Log-probs: " + std::to_string(result.totalFrames) + " frames (total: " + std::to_string(total) +
                 "), vocab size: " + std::to_string(result.logProbs.empty() ? 0 : result.logProbs[0].size()));
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples) const {
  const auto total = static_cast<int64_t>(audioSamples.size());
  const std::vector<std::pair<int64_t, int64_t>> windows = windowRanges(total);
  if (debugMode) {
    logger.debug("=== Chunked CTC Processing ===");
    logger.debug(formatted("Total samples: %lld (%.1fs)", static_cast<long long>(total),
                           static_cast<double>(total) / static_cast<double>(sampleRate)));
    logger.debug("Chunk size: " + std::to_string(maxModelSamples) + ", overlap: " + std::to_string(chunkOverlapSamples) +
                 ", stride: " + std::to_string(maxModelSamples - chunkOverlapSamples));
    logger.debug("Number of chunks: " + std::to_string(windows.size()));
  }
  CtcLogProbResult joined;
  int64_t overlapFrames = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto [start, end] = windows[i];
    if (debugMode)
      logger.debug(formatted("  Chunk %zu/%zu: samples [%lld-%lld] = [%.1f-%.1fs]", i + 1, windows.size(),
                             static_cast<long long>(start), static_cast<long long>(end),
                             static_cast<double>(start) / static_cast<double>(sampleRate),
                             static_cast<double>(end) / static_cast<double>(sampleRate)));
    CtcLogProbResult window =
        computeWithStagedModels(audioSamples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    if (debugMode)
      logger.debug(formatted("    -> %lld frames, frameDuration=%.4fs", static_cast<long long>(window.totalFrames),
                             window.frameDuration));
    if (i == 0) {
      // Every window's frames are placed on the first one's time grid.
      if (window.frameDuration <= 0) return {};
      joined.frameDuration = window.frameDuration;
      overlapFrames = static_cast<int64_t>(static_cast<double>(chunkOverlapSamples) / static_cast<double>(sampleRate) /
                                           joined.frameDuration);
    }
    if (!window.logProbs.empty()) appendWindow(joined.logProbs, std::move(window.logProbs), overlapFrames);
  }
  joined.totalFrames = static_cast<int64_t>(joined.logProbs.size());
  joined.audioSamplesUsed = total;
  if (debugMode) {
    logger.debug("Concatenated: " + std::to_string(joined.totalFrames) + " total frames");
    logger.debug("Overlap frames averaged: " + std::to_string(overlapFrames) + " per boundary");
    logger.debug("==============================");
  }
  return joined;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  CtcLogProbResult matrix = static_cast<int64_t>(audioSamples.size()) > maxModelSamples
                                ? computeLogProbsChunked(audioSamples)
                                : computeWithStagedModels(audioSamples);
  if (matrix.logProbs.empty()) return {};

  // Every term's programme runs in one walk over the frames.
  std::vector<const CustomVocabularyTerm*> spotted;
  std::vector<std::span<const int64_t>> tokenLists;
  std::vector<float> thresholds;
  for (const CustomVocabularyTerm& term : customVocabulary.terms) {
    const std::vector<int64_t>* ids = customVocabulary.usableTokenIds(term, debugMode ? &logger : nullptr);
    if (!ids) continue;
    float threshold = ContextBiasingConstants::defaultMinSpotterScore;
    if (minScore) {
      const auto extra = std::max<int64_t>(0, static_cast<int64_t>(ids->size()) -
                                                  ContextBiasingConstants::baselineTokenCountForThreshold);
      threshold = *minScore - ContextBiasingConstants::thresholdRelaxationPerToken * static_cast<float>(extra);
    }
    spotted.push_back(&term);
    tokenLists.emplace_back(*ids);
    thresholds.push_back(threshold);
  }
  const std::vector<std::vector<CtcDPAlgorithm::Spot>> spots =
      CtcDPAlgorithm::ctcWordSpotMultiple(matrix.logProbs, tokenLists, thresholds, true);
  SpotKeywordsResult result;
  for (std::size_t i = 0; i < spotted.size(); ++i) {
    for (const CtcDPAlgorithm::Spot& spot : spots[i]) {
      result.detections.push_back({*spotted[i], spot.score, matrix.totalFrames, spot.startFrame, spot.endFrame,
                                   matrix.frameDuration * static_cast<double>(spot.startFrame),
                                   matrix.frameDuration * static_cast<double>(spot.endFrame)});
    }
  }
  result.logProbs = std::move(matrix.logProbs);
  result.frameDuration = matrix.frameDuration;
  result.totalFrames = matrix.totalFrames;
  return result;
}

}  // namespace corvane
