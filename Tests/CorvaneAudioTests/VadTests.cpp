#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "CorvaneAudio/VAD/VadManager.hpp"

namespace corvane {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;
constexpr int64_t kChunk = 4096;

TEST(VadTypes, NegativeThresholdIsDerivedOrExplicit) {
  const VadSegmentationConfig defaults;
  EXPECT_FLOAT_EQ(defaults.effectiveNegativeThreshold(0.85f), 0.70f);
  EXPECT_FLOAT_EQ(defaults.effectiveNegativeThreshold(0.1f), 0.01f);
  EXPECT_FLOAT_EQ(defaults.effectiveNegativeThreshold(0.15f), 0.01f);
  VadSegmentationConfig fixed;
  fixed.negativeThreshold = 0.4f;
  EXPECT_FLOAT_EQ(fixed.effectiveNegativeThreshold(0.85f), 0.4f);
  EXPECT_FLOAT_EQ(fixed.effectiveNegativeThreshold(0.1f), 0.4f);
}

TEST(VadTypes, SegmentSamplePositions) {
  const VadSegment segment{1.25, 2.5};
  EXPECT_EQ(segment.startSample(16000), 20000);
  EXPECT_EQ(segment.endSample(16000), 40000);
  EXPECT_EQ(segment.sampleCount(16000), 20000);
  EXPECT_DOUBLE_EQ(segment.duration(), 1.25);
  EXPECT_THROW(VadSegment({std::nan(""), 1.0}).startSample(16000), std::out_of_range);
  EXPECT_THROW(VadSegment({0.0, 1e300}).endSample(16000), std::out_of_range);
}

TEST(VadTypes, SegmentationConfigRefusesBrokenInvariants) {
  using Make = std::function<VadSegmentationConfig()>;
  const double inf = std::numeric_limits<double>::infinity();
  const Make broken[] = {
      [] { return VadSegmentationConfig(-0.1); },
      [] { return VadSegmentationConfig(0.15, -1.0); },
      [] { return VadSegmentationConfig(0.15, 0.75, 0.0); },
      [] { return VadSegmentationConfig(0.15, 0.75, std::nan("")); },
      [] { return VadSegmentationConfig(0.15, 0.75, 14.0, -0.1); },
      [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 1.5f); },
      [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, 1.2f); },
      [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, -0.1f); },
      [] { return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, -0.01); },
  };
  for (size_t i = 0; i < std::size(broken); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(broken[i](), std::invalid_argument);
  }
  EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, inf));
  EXPECT_EQ(VadState::initial(), (VadState{std::vector<float>(128), std::vector<float>(128), std::vector<float>(64)}));
  EXPECT_STREQ(VadError::modelProcessingFailed("x").what(), "Model processing failed: x");
}

// Probabilities from a pattern: each character is one 4096-sample chunk ('S' 0.9, '.' 0.1,
// 'm' 0.5: below the silence threshold 0.7 but not quiet enough to be a preferred split point).
std::vector<float> chunks(const std::string& pattern) {
  std::vector<float> p;
  for (char c : pattern) p.push_back(c == 'S' ? 0.9f : c == 'm' ? 0.5f : 0.1f);
  return p;
}

Ranges detect(const std::string& pattern, const VadSegmentationConfig& config = {}) {
  return detectSpeechSampleRanges(chunks(pattern), static_cast<int64_t>(pattern.size()) * kChunk, 0.85f, config);
}

TEST(VadSegmentation, RangesFromChunkProbabilities) {
  struct Case {
    const char* name;
    std::string pattern;
    Ranges expected;
  };
  const std::string speech60(60, 'S');
  std::string dips = speech60;
  dips.replace(10, 2, "mm");  // 8192 samples of mild silence
  dips[20] = '.';             // 4096 samples of deep silence: preferred
  const Case cases[] = {
      {"silence only", "........", {}},
      {"speech to the end", "..SSS", {{2 * kChunk - 1600, 5 * kChunk}}},
      // Speech from 4096, silence from 12288 lasting 12288 >= 12000 samples closes it there.
      {"closed by silence", ".SS...........", {{kChunk - 1600, 3 * kChunk + 1600}}},
      // Too short: one chunk of speech is 4096 >= 2400, so it stays; padding both sides.
      {"two ranges", "S.....S", {{0, kChunk + 1600}, {6 * kChunk - 1600, 7 * kChunk}}},
      // Past 216704 samples of speech, cut at the longest preferred silence (chunk 20).
      {"split at preferred silence", dips, {{0, 20 * kChunk + 1600}, {21 * kChunk - 1600, 60 * kChunk}}},
      // Without any remembered silence, cut at chunk 53; speech starts again at chunk 54.
      {"split without silence", speech60, {{0, 53 * kChunk + 1600}, {54 * kChunk - 1600, 60 * kChunk}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect(c.pattern), c.expected);
  }

  // No silence quiet enough to be preferred: the longest remembered one (chunks 10-11) instead,
  // or with useMaxPossibleSilenceAtMaxSpeech off the latest one (chunk 20).
  VadSegmentationConfig strict;
  strict.silenceThresholdForSplit = 0.05f;
  EXPECT_EQ(detect(dips, strict), (Ranges{{0, 10 * kChunk + 1600}, {12 * kChunk - 1600, 60 * kChunk}}));
  strict.useMaxPossibleSilenceAtMaxSpeech = false;
  EXPECT_EQ(detect(dips, strict), (Ranges{{0, 20 * kChunk + 1600}, {21 * kChunk - 1600, 60 * kChunk}}));
}

TEST(VadSegmentation, CloseRangesShareTheirGap) {
  // Ranges 4096 samples apart with 3200 of padding: each side takes half the gap.
  const VadSegmentationConfig config(0.0, 0.0, 14.0, 0.2);
  EXPECT_EQ(detect("S.S", config), (Ranges{{0, kChunk + 2048}, {kChunk + 2048, 3 * kChunk}}));
}

TEST(VadSegmentation, ResultsWithoutAudioGiveNoSegments) {
  const VadManager detector(VadManager::SkipModelLoading{});
  EXPECT_FALSE(detector.isAvailable());
  EXPECT_TRUE(detector.segmentSpeech(std::vector<VadResult>(3), 0).empty());
  std::vector<VadResult> results(3);
  results[1].probability = 0.9f;
  const auto segments = detector.segmentSpeech(results, 3 * kChunk);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].startTime, (kChunk - 1600) / 16000.0);
}

}  // namespace
}  // namespace corvane
