#pragma once
// Cuts a window's tokens into timed segments, finds the next seek position, and aligns words
// with 20 ms encoder frames by dynamic time warping.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Text/WhisperTokenizer.hpp"

namespace murmeln {

class SegmentSeeking {
 public:
  virtual ~SegmentSeeking() = default;
  virtual std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
      const DecodingResult& decodingResult, const DecodingOptions& options, int64_t allSegmentsCount, int64_t currentSeek,
      int64_t segmentSize, int64_t sampleRate, int timeToken, int specialToken, const WhisperTokenizer& tokenizer) = 0;
  virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const MultiArray& alignmentWeights,
      const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
      const TranscriptionTimings& timings) = 0;
};

class SegmentSeeker : public SegmentSeeking {
 public:
  std::pair<int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
      const DecodingResult& decodingResult, const DecodingOptions& options, int64_t allSegmentsCount, int64_t currentSeek,
      int64_t segmentSize, int64_t sampleRate, int timeToken, int specialToken, const WhisperTokenizer& tokenizer) override;
  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const MultiArray& alignmentWeights,
      const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
      std::string_view appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
      const TranscriptionTimings& timings) override;

  // (textIndices, timeIndices) of the cheapest path through the negated [N, M] matrix.
  static std::pair<std::vector<int>, std::vector<int>> dynamicTimeWarping(const MultiArray& matrix);
  static std::pair<std::vector<int>, std::vector<int>> dynamicTimeWarping(const std::vector<float>& matrix, int64_t rows,
                                                                          int64_t columns);
  static std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp, double costLeft, double matrixValue);
  static std::pair<std::vector<int>, std::vector<int>> backtrace(const std::vector<std::vector<int>>& trace);
  static std::vector<WordTiming> findAlignment(const std::vector<int>& wordTokenIds, const MultiArray& alignmentWeights,
                                               const std::vector<float>& tokenLogProbs, const WhisperTokenizer& tokenizer);
  static std::pair<float, float> calculateWordDurationConstraints(const std::vector<WordTiming>& alignment);
  static std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> words, float maxDuration);
  static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment, std::string_view prepended,
                                                   std::string_view appended);
  static std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
      const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& mergedAlignment, int64_t seek,
      float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration, const WhisperTokenizer& tokenizer);
};

}  // namespace murmeln
