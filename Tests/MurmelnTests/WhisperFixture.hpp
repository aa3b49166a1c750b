#pragma once
// The scripted Whisper fixture: model folders under fixtures/whisper (and the same script in the
// published exports' layout under fixtures/whisper_published), the audio that drives them and the
// transcript they give. An utterance is a 2 s sine tone whose frequency picks the decoder's script and whose
// onset (a multiple of 20 ms) places its timestamps and word bands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "Murmeln/Core/DecodingOptions.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace whisperfixture {

inline std::filesystem::path folder(const char* name) { return testsupport::fixturesDir() / "whisper" / name; }
inline std::filesystem::path modelFolder() { return folder("openai_whisper-toy"); }

struct Utterance {
  double onsetSeconds;
  double frequency;
};

// 70 s: "Hello world again." at 10 s, "Good morning everyone!" at 38 s, "See you soon." at 67.2 s.
inline const std::vector<Utterance> kUtterances = {{10.0, 500.0}, {38.0, 1000.0}, {67.2, 2000.0}};

inline std::vector<float> makeAudio(double seconds = 70.0, const std::vector<Utterance>& utterances = kUtterances) {
  std::vector<float> samples(static_cast<size_t>(std::llround(seconds * 16000.0)), 0.0f);
  for (const auto& u : utterances) {
    const size_t start = static_cast<size_t>(std::llround(u.onsetSeconds * 16000.0));
    for (size_t i = 0; i < 32000 && start + i < samples.size(); ++i)
      samples[start + i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * u.frequency * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

// What the application asks for: one attempt at temperature 0, word timestamps, no thresholds
// but the first-token one.
inline murmeln::DecodingOptions applicationOptions() {
  murmeln::DecodingOptions o;
  o.temperatureFallbackCount = 0;
  o.wordTimestamps = true;
  o.compressionRatioThreshold.reset();
  o.logProbThreshold.reset();
  o.noSpeechThreshold.reset();
  o.language = "en";
  return o;
}

struct ExpectedWord {
  const char* word;
  float start, end;
};

// The scripted transcript on the global clock. DTW enters each word one frame (20 ms) before
// its band: the diagonal and the up move tie there and the left move wins.
inline const std::vector<std::pair<std::pair<float, float>, std::vector<ExpectedWord>>> kExpectedSegments = {
    {{9.98f, 10.88f}, {{" Hello", 9.98f, 10.38f}, {" world", 10.38f, 10.88f}}},
    {{10.98f, 11.78f}, {{" again.", 10.98f, 11.78f}}},
    {{37.98f, 38.88f}, {{" Good", 37.98f, 38.38f}, {" morning", 38.38f, 38.58f}, {" every", 38.58f, 38.88f}}},
    {{38.92f, 39.78f}, {{"one!", 38.92f, 39.78f}}},
    {{67.18f, 68.08f}, {{" See", 67.18f, 67.58f}, {" you", 67.58f, 68.08f}}},
    {{68.18f, 68.98f}, {{" soon.", 68.18f, 68.98f}}},
};
inline constexpr const char* kExpectedText = "Hello world again. Good morning everyone! See you soon.";

inline void expectScriptedTranscript(const murmeln::TranscriptionResult& result, float tolerance = 1e-4f) {
  EXPECT_EQ(result.text(), kExpectedText);
  EXPECT_THAT(result.text(), ::testing::Not(::testing::HasSubstr("POISON")));
  const auto segments = result.segments();
  ASSERT_EQ(segments.size(), kExpectedSegments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const auto& [times, words] = kExpectedSegments[i];
    EXPECT_NEAR(segments[i].start, times.first, tolerance);
    EXPECT_NEAR(segments[i].end, times.second, tolerance);
    ASSERT_TRUE(segments[i].words);
    ASSERT_EQ(segments[i].words->size(), words.size());
    for (size_t k = 0; k < words.size(); ++k) {
      EXPECT_EQ((*segments[i].words)[k].word, words[k].word);
      EXPECT_NEAR((*segments[i].words)[k].start, words[k].start, tolerance);
      EXPECT_NEAR((*segments[i].words)[k].end, words[k].end, tolerance);
      EXPECT_GT((*segments[i].words)[k].probability, 0.98f);
    }
  }
}

}  // namespace whisperfixture
