// Sortformer configuration, presets and value types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "CorvaneAudio/Diarizer/Sortformer/SortformerTypes.hpp"

namespace corvane {
namespace {

SortformerConfig made(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t period,
                      std::int64_t silFrames = 3) {
  const SortformerConfig d;
  return SortformerConfig::make(chunkLen, 1, 7, fifoLen, spkcacheLen, period, d.silenceThreshold, silFrames,
                                d.predScoreThreshold, d.scoresBoostLatest, d.strongBoostRate, d.weakBoostRate,
                                d.minPosScoresRate, false);
}

TEST(SortformerConfig, NormalisesLengthsWhenMade) {
  struct Case {
    SortformerConfig config;
    std::int64_t chunkLen, spkcacheLen, period;
  };
  const Case cases[] = {
      {made(0, 40, 188, 31), 1, 188, 31},
      {made(6, 40, 10, 31), 6, 16, 31},     // (3 + 1) silence frames x 4 speakers
      {made(6, 40, 188, 500), 6, 188, 46},  // at most fifoLen + chunkLen
      {made(6, 40, 188, 2), 6, 188, 6},     // at least chunkLen
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.chunkLen, c.chunkLen);
    EXPECT_EQ(c.config.spkcacheLen, c.spkcacheLen);
    EXPECT_EQ(c.config.spkcacheUpdatePeriod, c.period);
  }
}

TEST(SortformerConfig, PresetsAndCompatibility) {
  struct Case {
    SortformerConfig config;
    std::int64_t chunkLen, lc, rc, fifoLen, spkcacheLen, period, silFrames, melFrames;
  };
  const Case cases[] = {
      {SortformerConfig::default_(), 6, 1, 7, 40, 188, 31, 3, 112},
      {SortformerConfig::nvidiaLowLatency(), 6, 1, 7, 188, 188, 144, 3, 112},
      {SortformerConfig::nvidiaHighLatency(), 340, 1, 40, 40, 188, 340, 3, 3048},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.chunkLen, c.chunkLen);
    EXPECT_EQ(c.config.chunkLeftContext, c.lc);
    EXPECT_EQ(c.config.chunkRightContext, c.rc);
    EXPECT_EQ(c.config.fifoLen, c.fifoLen);
    EXPECT_EQ(c.config.spkcacheLen, c.spkcacheLen);
    EXPECT_EQ(c.config.spkcacheUpdatePeriod, c.period);
    EXPECT_EQ(c.config.spkcacheSilFramesPerSpk, c.silFrames);
    EXPECT_EQ(c.config.chunkMelFrames(), c.melFrames);
    EXPECT_EQ(c.config.silenceThreshold, 0.2f);
    EXPECT_EQ(c.config.weakBoostRate, 1.5f);
  }
  EXPECT_EQ(SortformerConfig::default_().coreFrames(), 48);
  EXPECT_EQ(SortformerConfig::frameDurationSeconds(), 0.08f);
  EXPECT_FALSE(SortformerConfig::default_().isCompatible(SortformerConfig::nvidiaLowLatency()));
  SortformerConfig shifted = SortformerConfig::default_();
  shifted.chunkLeftContext = 2;
  shifted.chunkRightContext = 6;
  EXPECT_TRUE(shifted.isCompatible(SortformerConfig::default_()));
}

TEST(SortformerPostProcessingConfig, SecondsRoundToFramesHalvesAwayFromZero) {
  const auto c = SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, 0.04f, 0.12f, 0.2f, 0.0f, 100);
  EXPECT_EQ(c.onsetPadFrames, 1);
  EXPECT_EQ(c.offsetPadFrames, 2);
  EXPECT_EQ(c.minFramesOn, 3);
  EXPECT_EQ(c.minFramesOff, 0);
  EXPECT_EQ(c.maxStoredFrames, 100);
  EXPECT_FLOAT_EQ(c.offsetPadSeconds(), 0.16f);
  SortformerPostProcessingConfig d;
  d.setMinDurationOff(-0.12f);
  EXPECT_EQ(d.minFramesOff, -2);
  d.setOnsetPadSeconds(std::nanf(""));
  EXPECT_EQ(d.onsetPadFrames, 0);
  EXPECT_EQ(sortformerFramesFromSeconds(1e30f, 0.08f), std::numeric_limits<std::int64_t>::max());
}

TEST(SortformerFeatureLoader, CutsWindowsThatCoverEveryFrame) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> audio(160000);
  for (float& x : audio) x = noise(rng);
  SortformerFeatureLoader loader(SortformerConfig::default_(), audio);
  EXPECT_EQ(loader.featLength, 1000);
  EXPECT_EQ(loader.numChunks, 21);

  NeMoMelSpectrogram reference;
  const auto features = reference.computeFlatTransposed(audio, 0);
  std::vector<std::int64_t> lefts, rights;
  std::int64_t cores = 0, start = 0;
  while (auto w = loader.next()) {
    lefts.push_back(w->leftOffset);
    rights.push_back(w->rightOffset);
    const std::int64_t core = w->chunkLength - w->leftOffset - w->rightOffset;
    EXPECT_GT(core, 0);
    const std::int64_t first = start - w->leftOffset;
    ASSERT_EQ(static_cast<std::int64_t>(w->chunkFeatures.size()), w->chunkLength * 128);
    EXPECT_TRUE(std::equal(w->chunkFeatures.begin(), w->chunkFeatures.end(), features.mel.begin() + first * 128));
    start += core;
    cores += core;
  }
  EXPECT_EQ(cores, 1000);
  ASSERT_EQ(lefts.size(), 21u);
  EXPECT_EQ(lefts.front(), 0);
  EXPECT_EQ(lefts.back(), 8);
  // Full right contexts while the recording has them, then what is left, then none.
  EXPECT_EQ(rights[18], 56);
  EXPECT_EQ(rights[19], 40);
  EXPECT_EQ(rights[20], 0);

  SortformerFeatureLoader tiny(SortformerConfig::default_(), std::vector<float>(159, 0.1f));
  EXPECT_EQ(tiny.featLength, 0);
  EXPECT_EQ(tiny.featSeqLength, 1);
  EXPECT_EQ(tiny.numChunks, 0);
  EXPECT_FALSE(tiny.next());
}

TEST(SortformerTypes, ResultsSegmentsAndErrors) {
  SortformerChunkResult r;
  r.speakerPredictions = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 9, 9, 9, 9};
  r.frameCount = 2;
  r.startFrame = 10;
  EXPECT_EQ(r.getSpeakerPrediction(3, 1, 4), 0.8f);
  EXPECT_EQ(r.getSpeakerPrediction(0, 2, 4), 0.0f);  // not the data after the confirmed frames
  EXPECT_EQ(r.getSpeakerPrediction(4, 0, 4), 0.0f);
  EXPECT_EQ(r.getTentativePrediction(0, 0, 4), 0.0f);
  EXPECT_EQ(r.tentativeStartFrame(), 12);
  EXPECT_EQ((StreamingUpdateResult{std::vector<float>(10), {}, 4}).confirmedFrameCount(), 2);

  SortformerSegment s(0, 5, 10, true);
  EXPECT_EQ(s.length(), 5);
  EXPECT_FLOAT_EQ(s.startTime(), 0.4f);
  EXPECT_FLOAT_EQ(s.duration(), 0.4f);
  EXPECT_EQ(s.speakerLabel(), "Speaker 0");
  EXPECT_TRUE(s.overlaps(SortformerSegment(1, 10, 12, false)));
  EXPECT_FALSE(s.overlaps(SortformerSegment(1, 11, 12, false)));
  s.absorb(SortformerSegment(0, 2, 7, false));
  EXPECT_EQ(s.startFrame, 2);
  EXPECT_EQ(s.endFrame, 10);
  const auto t = SortformerSegment::fromTimes(2, 0.04f, 0.2f, false);
  EXPECT_EQ(t.startFrame, 1);
  EXPECT_EQ(t.endFrame, 3);
  EXPECT_NE(t, SortformerSegment::fromTimes(2, 0.04f, 0.2f, false));  // a new id each

  struct Case {
    SortformerError error;
    const char* text;
  };
  const Case cases[] = {
      {{SortformerErrc::modelLoadFailed, "x"}, "Failed to load Sortformer model: x"},
      {{SortformerErrc::insufficientPredsLength, "y"}, "Insufficient preds length: y"},
      {{SortformerErrc::notInitialized}, "Sortformer diarizer not initialized. Call initialize() first."},
      {{SortformerErrc::invalidAudioData}, "Invalid audio data provided."},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

}  // namespace
}  // namespace corvane
