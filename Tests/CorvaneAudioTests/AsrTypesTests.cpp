#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"
#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/PerformanceMetrics.hpp"
#include "CorvaneAudio/ASR/TokenDeduplication.hpp"
#include "CorvaneAudio/Shared/ASRConstants.hpp"
#include "Tests/Support/RecordedSignposts.hpp"

namespace corvane {
namespace {

TEST(AsrTypes, ResultJsonWritesOptionalKeysOnlyWhenPresent) {
  ASRResult bare{"hi", 0.5f, 2.0, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.toJson(), R"({"text":"hi","confidence":0.5,"duration":2.0,"processingTime":0.25})");
  EXPECT_EQ(ASRResult::fromJson(bare.toJson()), bare);

  ASRResult full = bare;
  full.tokenTimings = std::vector<TokenTiming>{{" hi", 7, 0.08, 0.16, 0.9f}};
  full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 1.5, 20.0f, 100.0f, 37.5f};
  full.ctcDetectedTerms = std::vector<std::string>{"Corvane"};
  full.ctcAppliedTerms = std::vector<std::string>{};
  const ASRResult back = ASRResult::fromJson(full.toJson());
  EXPECT_EQ(back, full);
  EXPECT_NE(full.toJson().find(R"("confidence":0.9})"), std::string::npos) << full.toJson();

  EXPECT_NO_THROW(ASRResult::fromJson(R"({"text":"","confidence":0,"duration":1,"processingTime":1})"));
  EXPECT_THROW(ASRResult::fromJson(R"({"text":"","confidence":0,"processingTime":1})"), std::invalid_argument);
  EXPECT_THROW(ASRResult::fromJson(R"({"text":1,"confidence":0,"duration":1,"processingTime":1})"),
               std::invalid_argument);
  EXPECT_THROW(TokenTiming::fromJson(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})"),
               std::invalid_argument);
}

TEST(AsrTypes, DerivedValuesAndRescoring) {
  ASRResult r{"a", 0.5f, 60, 2, std::vector<TokenTiming>{{"a", 1, 0, 1, 1}}, std::nullopt,
              std::vector<std::string>{"x"}, std::vector<std::string>{"y"}};
  EXPECT_FLOAT_EQ(r.rtfx(), 30.0f);
  ASRResult zero = r;
  zero.processingTime = 0;
  EXPECT_EQ(zero.rtfx(), std::numeric_limits<float>::infinity());

  const ASRResult rescored = r.withRescoring("b", std::nullopt, std::nullopt);
  EXPECT_EQ(rescored.text, "b");
  EXPECT_FALSE(rescored.ctcDetectedTerms);
  EXPECT_FALSE(rescored.ctcAppliedTerms);
  EXPECT_EQ(rescored.tokenTimings, r.tokenTimings);
  EXPECT_EQ(r.text, "a");

  const std::pair<int64_t, int64_t> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
  for (auto [samples, expected] : frames) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;

  const ASRConfig& config = ASRConfig::defaultConfig();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_TRUE(config.streamingEnabled);
  EXPECT_EQ(config.streamingThreshold, 480000);
  EXPECT_EQ(config.tdtConfig.maxSymbolsPerStep, 10);
  EXPECT_EQ(config.tdtConfig.maxTokensPerChunk, 150);
  EXPECT_EQ(config.tdtConfig.blankId, 8192);
  EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST(AsrTypes, ErrorDescriptionsAndMetricsSummary) {
  const std::pair<ASRError, std::string> errors[] = {
      {ASRError::processingFailed("Invalid encoder output"), "ASR processing failed: Invalid encoder output"},
      {ASRError::unsupportedPlatform(""), ""},
      {ASRError::streamingConversionFailed("bad"), "Streaming audio conversion failed: bad"},
      {ASRError::fileAccessFailed("/tmp/a.wav", "No such file"), "Failed to access audio file at /tmp/a.wav: No such file"},
      {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(error.errorDescription(), text);

  ASRPerformanceMetrics m{0.1, 0.2, 0.3, 1.5, 20.0f, 250.0f, std::nullopt};
  EXPECT_EQ(m.summary(),
            "Performance Metrics:\n- Preprocessor: 0.100s\n- Encoder: 0.200s\n- Decoder: 0.300s\n- Total: 1.500s\n"
            "- RTFx: 20.0x real-time\n- Peak Memory: 250.0 MB\n- GPU Utilization: N/A");
  EXPECT_EQ(m.toJson().find("gpuUtilization"), std::string::npos);
  m.gpuUtilization = 37.5f;
  EXPECT_TRUE(m.summary().ends_with("- GPU Utilization: 37.5%"));
  EXPECT_EQ(ASRPerformanceMetrics::fromJson(R"({"preprocessorTime":0,"encoderTime":0,"decoderTime":0,
      "totalProcessingTime":1.5,"rtfx":20,"peakMemoryMB":1,"extra":true})").totalProcessingTime, 1.5);
  EXPECT_THROW(ASRPerformanceMetrics::fromJson(R"({"preprocessorTime":0})"), std::invalid_argument);
}

TEST(AsrPerformanceMonitor, RecordsAndAggregatesRuns) {
  PerformanceMonitor monitor;
  EXPECT_FALSE(monitor.getAggregatedMetrics());
  const ASRPerformanceMetrics first = monitor.record("op", 30, 1.5, 100);
  EXPECT_FLOAT_EQ(first.rtfx, 20.0f);
  EXPECT_DOUBLE_EQ(first.totalProcessingTime, 1.5);
  monitor.record("op", 10, 0.5, 250);
  EXPECT_THROW(monitor.trackSession("failing", 1, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  const auto aggregated = monitor.getAggregatedMetrics();
  ASSERT_TRUE(aggregated);
  EXPECT_EQ(aggregated->sampleCount, 2);
  EXPECT_EQ(aggregated->summary(),
            "Aggregated Metrics (2 samples):\n- Average RTFx: 20.0x real-time\n- Average Processing Time: 1.000s\n"
            "- Max Memory Usage: 250.0 MB");
  auto [value, metrics] = monitor.trackSession("ok", 1, [] { return 7; });
  EXPECT_EQ(value, 7);
  EXPECT_GT(metrics.peakMemoryMB, 0.0f);
  EXPECT_EQ(monitor.getAggregatedMetrics()->sampleCount, 3);
  monitor.reset();
  EXPECT_FALSE(monitor.getAggregatedMetrics());
}

TEST(AsrPerformanceMonitor, SignpostsMarkEachRun) {
  PerformanceMonitor monitor;
  testsupport::RecordedSignposts signposts(monitor.signpostLogger());
  (void)monitor.trackSession("ok", 1, [] { return 1; });
  EXPECT_THROW(monitor.trackSession("failing", 1, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  const auto [value, seconds] = monitor.trackComponent("encoder", [] { return 2; });
  EXPECT_EQ(value, 2);
  EXPECT_GE(seconds, 0.0);
  // A failed run leaves its interval open.
  EXPECT_EQ(signposts.events(), (std::vector<std::string>{"ASR.Operation begin", "ASR.Operation end",
                                                          "ASR.Operation begin", "ASR.Component begin",
                                                          "ASR.Component end"}));
}

const TokenVocabulary kVocab = {{1, "\xE2\x96\x81he"}, {2, "llo"}, {3, "\xE2\x96\x81world"}, {4, ""}};

TEST(AsrResultAssembly, TextTimingsAndConfidence) {
  const ASRResult r = processTranscriptionResult(
      kVocab, 16000, {{1, 2, 3, 99}, {10, 10, 12, 20}, {0.9f, 0.8f, 1.0f, 0.9f}, {}, 32000, 0.5, {}});
  EXPECT_EQ(r.text, "hello world");
  EXPECT_DOUBLE_EQ(r.duration, 2.0);
  EXPECT_FLOAT_EQ(r.confidence, 0.9f);
  ASSERT_TRUE(r.tokenTimings);
  const auto& t = *r.tokenTimings;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].token, " he");
  EXPECT_EQ(t[1].token, "llo");
  EXPECT_EQ(t[2].token, " world");
  EXPECT_EQ(t[3].token, "token_99");  // unknown ids keep their timing but leave the text
  const double expected[][2] = {{0.80, 0.88}, {0.80, 0.96}, {0.96, 1.60}, {1.60, 1.68}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(t[i].startTime, expected[i][0], 1e-9) << i;
    EXPECT_NEAR(t[i].endTime, expected[i][1], 1e-9) << i;
  }
  // Bounded by the decoder's longest duration (4 frames), "world" before a pause ends 0.32 s
  // after its start instead of where the next token starts.
  const ASRResult bounded = processTranscriptionResult(
      kVocab, 16000, {{1, 2, 3, 99}, {10, 10, 12, 20}, {0.9f, 0.8f, 1.0f, 0.9f}, {}, 32000, 0.5, {}, 4});
  const double boundedEnds[] = {0.88, 0.96, 1.28, 1.68};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR((*bounded.tokenTimings)[i].endTime, boundedEnds[i], 1e-9) << i;

  struct Case {
    std::vector<float> confidences;
    int64_t count;
    bool empty;
    float expected;
    bool warns;
  };
  const Case cases[] = {{{0.9f, 0.8f, 1.0f}, 3, false, 0.9f, false},
                        {{0.02f, 0.04f}, 2, false, 0.1f, false},
                        {{0.9f, 0.8f}, 3, false, 0.5f, true},
                        {{}, 3, false, 0.5f, true},
                        {{}, 0, true, 0.1f, false},
                        {{std::nanf("")}, 1, false, 1.0f, false}};
  for (const auto& c : cases) {
    bool warned = false;
    EXPECT_FLOAT_EQ(calculateConfidence(c.count, c.empty, c.confidences, [&](const std::string&) { warned = true; }),
                    c.expected);
    EXPECT_EQ(warned, c.warns);
  }

  // Ids without timestamps give the text alone; supplied timings are relabelled.
  const ASRResult textOnly = processTranscriptionResult(kVocab, 16000, {{1, 2}, {}, {}, {}, 0, 0, {}});
  EXPECT_EQ(textOnly.text, "hello");
  EXPECT_TRUE(textOnly.tokenTimings->empty());
  EXPECT_FLOAT_EQ(textOnly.confidence, 0.5f);
  EXPECT_DOUBLE_EQ(textOnly.duration, 0);
  const ASRResult relabelled = processTranscriptionResult(
      kVocab, 16000, {{4, 3}, {}, {}, {}, 0, 0, {{"?", 0, 1.0, 2.0, 0.3f}, {"?", 0, 3.0, 4.0, 0.7f}}});
  ASSERT_EQ(relabelled.tokenTimings->size(), 1u);
  EXPECT_EQ((*relabelled.tokenTimings)[0], (TokenTiming{" world", 3, 3.0, 4.0, 0.7f}));
  const ASRResult nothing = processTranscriptionResult(kVocab, 16000, {{}, {}, {}, {}, 16000, 0, {}});
  EXPECT_EQ(nothing.text, "");
  EXPECT_FLOAT_EQ(nothing.confidence, 0.1f);
}

TEST(AsrTokenDeduplication, RemovesRepeatedBoundary) {
  struct Case {
    std::vector<int64_t> previous, current, expected;
    int64_t removed;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {3, 4, 5}, {5}, 2},
      {{1, 2, 3, 4, 5}, {9, 3, 4, 8}, {8}, 3},
      {{1, 2, 7883}, {7883, 9, 10}, {9, 10}, 1},
      {{1, 7883}, {7883, 1, 7883, 5}, {5}, 3},
      {{7883}, {7883, 4, 5}, {4, 5}, 1},
      {{4}, {4, 5}, {4, 5}, 0},
      {{1, 2, 3}, {4, 5, 6}, {4, 5, 6}, 0},
  };
  for (const auto& c : cases) {
    const DedupResult r = removeDuplicateTokenSequence(c.previous, c.current, 12, 20);
    EXPECT_EQ(r.deduped, c.expected);
    EXPECT_EQ(r.removedCount, c.removed);
  }
  // Only `boundarySearchFrames` start positions in the current chunk are tried.
  EXPECT_EQ(removeDuplicateTokenSequence({1, 2, 3}, {9, 9, 2, 3, 5}, 12, 2).removedCount, 0);
  EXPECT_EQ(removeDuplicateTokenSequence({1, 2, 3}, {9, 9, 2, 3, 5}, 12, 3).removedCount, 4);
}

}  // namespace
}  // namespace corvane
