#pragma once
// Turns 16 kHz mono audio into per-frame CTC log-probabilities with the CTC model pair, and spots
// the vocabulary's terms in them. The mel model takes a fixed 240000-sample (15 s) input: shorter
// audio is padded with zeros and the frames that only cover the padding are cut off; longer audio
// runs in windows overlapping by 32000 samples, whose rows are joined with the overlapping rows
// averaged (in the log domain).
//
// An immutable value: copies share the models and may run on any thread. Calls block.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/CustomVocabulary/CtcModels.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

// Frames in time order; each row holds the natural-log probabilities of all CTC classes, blank
// included, indexed by token id.
using CtcLogProbs = std::vector<std::vector<float>>;

struct CtcKeywordSpotter {
  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;          // per-token alignment score
    int64_t totalFrames = 0;  // of the whole matrix
    int64_t startFrame = 0;   // the frame of the term's last token (the programme keeps no earlier one)
    int64_t endFrame = 0;     // startFrame + 1
    double startTime = 0;     // seconds: frames times frameDuration
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    CtcLogProbs logProbs;
    double frameDuration = 0;  // seconds per row
    int64_t totalFrames = 0;
  };

  struct CtcLogProbResult {
    CtcLogProbs logProbs;
    double frameDuration = 0;
    int64_t totalFrames = 0;
    int64_t audioSamplesUsed = 0;
  };

  AppLogger logger{"CtcKeywordSpotter"};
  CtcModels models;
  int64_t blankId = 0;  // read only by the blank bias
  int64_t sampleRate = 16000;
  int64_t maxModelSamples = 240000;    // the mel model's input length, and the window length
  int64_t chunkOverlapSamples = 32000;  // must stay below maxModelSamples
  bool debugMode = false;
  float temperature = 1.0f;  // logits are divided by it before normalisation
  float blankBias = 0.0f;    // subtracted from the blank's log-probability

  CtcKeywordSpotter(CtcModels models, int64_t blankId) : models(std::move(models)), blankId(blankId) {}

  // Empty audio, or a matrix without rows, gives an empty result without detections. Terms
  // shorter than the vocabulary's minTermLength, or without token ids, are skipped. Without
  // `minScore` every term is held to -15; with it, to minScore - (tokens - 3) for terms of more
  // than three tokens. Throws ASRError::processingFailed, or the runtime's errors.
  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;

  // Building blocks, exposed for their own tests.
  // [start, end) sample ranges of the windows over `total` samples.
  std::vector<std::pair<int64_t, int64_t>> windowRanges(int64_t total) const;
  // Appends a window's rows to `matrix`: its first min(rows, overlapFrames, matrix rows) rows are
  // averaged into the matrix's last rows of that count, the rest appended.
  static void appendWindow(CtcLogProbs& matrix, CtcLogProbs window, int64_t overlapFrames);
  // Keeps the frames of `audioSampleCount` real samples out of a full padded window's rows.
  CtcLogProbs trimLogProbs(CtcLogProbs logProbs, int64_t audioSampleCount) const;
  static std::vector<float> logSoftmax(std::span<const float> row, float temperature);

  // One window of at most maxModelSamples samples, and longer audio window by window.
  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
  CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
};

}  // namespace corvane
