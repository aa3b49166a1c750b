#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace corvane {
namespace {

using E = OfflineDiarizationErrc;
using Config = OfflineDiarizerConfig;

TEST(OfflineDiarizerConfig, PresetsAndDerivedSizes) {
  const Config c = Config::defaultConfig();
  EXPECT_NO_THROW(c.validate());
  EXPECT_EQ(c.samplesPerWindow(), 160000);
  EXPECT_EQ(c.samplesPerStep(), 32000);
  Config tiny = c;
  tiny.segmentation.stepRatio = 1e-9;
  EXPECT_EQ(tiny.samplesPerStep(), 1);

  Config flat = Config::fromFlat(0.6, 0.07, 0.8, 10.0, 16000, 0.2, 32, true, 1.0, 0.1, 0.5f, 0.5f,
                                 0.0, 0.0, 20, 0.0001, std::nullopt);
  EXPECT_EQ(flat, c);
  flat.setShouldExcludeOverlaps(false);
  EXPECT_FALSE(flat.embeddingExcludeOverlap());
  EXPECT_FALSE(flat.embedding.excludeOverlap);
}

TEST(OfflineDiarizerConfig, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    E code;
    std::string description;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"threshold above 1", [](Config& c) { c.clustering.threshold = std::nextafter(1.0, 2.0); },
       E::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be a cosine similarity within [-1, 1], got "
       "1.0000000000000002"},
      {"threshold sqrt2", [](Config& c) { c.clustering.threshold = 1.4142135623730951; },
       E::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be a cosine similarity within [-1, 1], got "
       "1.4142135623730951"},
      {"threshold 1e5", [](Config& c) { c.clustering.threshold = 100000.0; }, E::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be a cosine similarity within [-1, 1], got "
       "100000.0"},
      {"threshold nan", [&](Config& c) { c.clustering.threshold = nan; }, E::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be a cosine similarity within [-1, 1], got "
       "nan"},
      {"Fa zero", [](Config& c) { c.clustering.warmStartFa = 0; }, E::invalidConfiguration,
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"rules 3 and 6", [](Config& c) { c.segmentation.windowDurationSeconds = 0; c.embedding.batchSize = 0; },
       E::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
      {"sample rate", [](Config& c) { c.segmentation.sampleRate = 0; }, E::invalidConfiguration,
       "Invalid configuration: sampleRate must be positive"},
      {"step ratio", [](Config& c) { c.segmentation.stepRatio = 1.5; }, E::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
      {"batch 0", [](Config& c) { c.embedding.batchSize = 0; }, E::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch 33", [](Config& c) { c.embedding.batchSize = 33; }, E::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations", [](Config& c) { c.vbx.maxIterations = 0; }, E::invalidConfiguration,
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance nan", [&](Config& c) { c.vbx.convergenceTolerance = nan; }, E::invalidConfiguration,
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](Config& c) { c.embedding.minSegmentDurationSeconds = -1; },
       E::invalidConfiguration, "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"min gap", [](Config& c) { c.postProcessing.minGapDurationSeconds = -0.1; },
       E::invalidConfiguration, "Invalid configuration: minGapDuration must be >= 0"},
      {"on", [](Config& c) { c.segmentation.minDurationOn = -1; }, E::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"off", [](Config& c) { c.segmentation.minDurationOff = -1; }, E::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.25f; }, E::invalidConfiguration,
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.25"},
      {"offset above onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 0.4f; },
       E::invalidConfiguration,
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    try {
      config.validate();
      ADD_FAILURE() << "validated";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.description);
    }
  }
  // The threshold is a cosine similarity: its whole range validates.
  for (double t : {-1.0, 0.0, 0.6, 1.0}) {
    Config config;
    config.clustering.threshold = t;
    EXPECT_NO_THROW(config.validate()) << t;
  }
}

TEST(OfflineDiarizerConfig, SpeakerHelpersAndErrorTexts) {
  Config c = Config::defaultConfig().withSpeakers(2, 5).withSpeakers(3);
  EXPECT_EQ(c.clustering.numSpeakers, 3);
  EXPECT_FALSE(c.clustering.minSpeakers || c.clustering.maxSpeakers);
  c = c.withSpeakers(2, std::nullopt);
  EXPECT_EQ(c.clustering.minSpeakers, 2);
  EXPECT_FALSE(c.clustering.numSpeakers || c.clustering.maxSpeakers);

  EXPECT_STREQ(OfflineDiarizationError(E::noSpeechDetected).what(), "No speech detected in audio");
  EXPECT_STREQ(OfflineDiarizationError(E::modelNotLoaded, "offline-diarizer").what(),
               "Model not loaded: offline-diarizer");
  EXPECT_STREQ(OfflineDiarizationError(E::exportFailed, "x").what(), "Failed to export data: x");
}

}  // namespace
}  // namespace corvane
