#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using corvane::DiarizerConfig;
using corvane::DiarizerErrc;
using corvane::DiarizerError;
using corvane::PipelineTimings;
using corvane::TimedSpeakerSegment;

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
  const PipelineTimings t(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(t.totalInferenceSeconds(), 12);
  EXPECT_EQ(t.totalProcessingSeconds(), 21);
  const auto p = t.stagePercentages();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_DOUBLE_EQ(p.at("Post Processing"), 600.0 / 21);
  EXPECT_DOUBLE_EQ(p.at("Model Compilation"), 100.0 / 21);
  EXPECT_DOUBLE_EQ(p.at("Embedding Extraction"), 400.0 / 21);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    PipelineTimings timings;
    const char* bottleneck;
    bool emptyPercentages;
  };
  const Case cases[] = {
      {PipelineTimings(1, 2, 3, 4, 5, 6), "Post Processing", false},
      {PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation", true},
      {PipelineTimings(1, 1, 7, 7, 2, 3), "Segmentation", false},  // a tie keeps the earlier stage
      {PipelineTimings(1, nan, 2, 0, 0, 0), "Segmentation", true},  // NaN never wins; NaN total
      {PipelineTimings(-1, 0, 0, 0, 0, -2), "Audio Loading", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bottleneck);
    EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
    EXPECT_EQ(c.timings.stagePercentages().empty(), c.emptyPercentages);
  }
}

TEST(PipelineTimings, CodingKeepsStoredTotalsAndNeedsEveryKey) {
  const auto encoded = PipelineTimings(1, 2, 3, 4, 5, 6).encode();
  EXPECT_EQ(encoded.dump(),
            R"({"modelCompilationSeconds":1.0,"audioLoadingSeconds":2.0,"segmentationSeconds":3.0,)"
            R"("embeddingExtractionSeconds":4.0,"speakerClusteringSeconds":5.0,"postProcessingSeconds":6.0,)"
            R"("totalInferenceSeconds":12.0,"totalProcessingSeconds":21.0})");
  auto json = nlohmann::json::parse(encoded.dump());
  EXPECT_EQ(PipelineTimings::decode(json), PipelineTimings(1, 2, 3, 4, 5, 6));

  json["totalInferenceSeconds"] = 99;
  json["totalProcessingSeconds"] = 100.5;
  const auto stored = PipelineTimings::decode(json);
  EXPECT_EQ(stored.totalInferenceSeconds(), 99);
  EXPECT_EQ(stored.totalProcessingSeconds(), 100.5);

  auto missing = json;
  missing.erase("totalInferenceSeconds");
  EXPECT_THROW(PipelineTimings::decode(missing), nlohmann::json::exception);
  auto mistyped = json;
  mistyped["segmentationSeconds"] = "3";
  EXPECT_THROW(PipelineTimings::decode(mistyped), nlohmann::json::exception);
}

TEST(TimedSpeakerSegment, FreshIdsAndUnclampedDuration) {
  const TimedSpeakerSegment a("S1", {0.5f, 0.25f}, 2.5f, 4.0f, 0.9f);
  const TimedSpeakerSegment b("S1", {0.5f, 0.25f}, 2.5f, 4.0f, 0.9f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 36u);
  EXPECT_EQ(a.id()[14], '4');
  EXPECT_FLOAT_EQ(a.durationSeconds(), 1.5f);
  EXPECT_FLOAT_EQ(TimedSpeakerSegment("S2", {}, 4.0f, 3.0f, 0).durationSeconds(), -1.0f);
}

TEST(DiarizerError, Descriptions) {
  EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
  EXPECT_STREQ(DiarizerError::processingFailed("missing output 'segments'").what(),
               "Processing failed: missing output 'segments'");
  const std::pair<DiarizerErrc, const char*> cases[] = {
      {DiarizerErrc::notInitialized, "Diarization system not initialized. Call initialize() first."},
      {DiarizerErrc::modelDownloadFailed, "Failed to download required models."},
      {DiarizerErrc::modelCompilationFailed, "Failed to compile CoreML models."},
      {DiarizerErrc::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."},
      {DiarizerErrc::invalidAudioData, "Invalid audio data provided."},
      {DiarizerErrc::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."},
      {DiarizerErrc::invalidArrayBounds, "Array bounds exceeded for zero-copy view."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(DiarizerError(code).errorDescription(), text);
}

TEST(DiarizerConfig, DefaultHoldsTheTableValues) {
  const DiarizerConfig expected{0.7f, 1.0f, 2.0f, 0.5f, -1, 10.0f, false, 10.0f, 0.0f};
  EXPECT_EQ(DiarizerConfig::default_, expected);
  EXPECT_EQ(DiarizerConfig{}, expected);
}

}  // namespace
