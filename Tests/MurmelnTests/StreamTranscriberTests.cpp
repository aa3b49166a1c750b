// The stream transcriber's decisions that need no sound server.

#include <gtest/gtest.h>

#include "Murmeln/AudioStreamTranscriber.hpp"

namespace murmeln {
namespace {

TEST(StreamTranscriber, EarlyStopChecks) {
  DecodingOptions options;  // compression threshold 2.4, log-prob threshold -1
  TranscriptionProgress p;
  p.tokens = std::vector<int>(61, 7);  // 61 equal tokens compress far beyond 2.4
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(p, options, 60), false);
  p.tokens.resize(60);  // exactly the window: the compression check is skipped
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(p, options, 60), std::nullopt);
  p.avgLogprob = -1.5f;
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(p, options, 60), false);
  // An absent threshold switches its check off; it does not count as 0.
  DecodingOptions off;
  off.compressionRatioThreshold.reset();
  off.logProbThreshold.reset();
  TranscriptionProgress q;
  for (int i = 0; i < 100; ++i) q.tokens.push_back(i);
  q.avgLogprob = -5.0f;
  EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(q, off, 60), std::nullopt);
}

class NoCapture final : public AudioProcessor {
 public:
  int starts = 0;
  void startRecordingLive(std::optional<uint32_t>, AudioBufferCallback) override {
    ++starts;
    throw std::runtime_error("no microphone");
  }
};

TEST(StreamTranscriber, AFailedStartLeavesNothingRecording) {
  auto capture = std::make_shared<NoCapture>();
  std::vector<bool> recording;
  auto t = AudioStreamTranscriber::create(nullptr, nullptr, nullptr, nullptr, nullptr, capture, DecodingOptions{}, 2, 0.3f,
                                          60, false, [&](const auto&, const auto& now) { recording.push_back(now.isRecording); });
  EXPECT_THROW(t->startStreamTranscription(), std::runtime_error);
  EXPECT_FALSE(t->state().isRecording);
  // A second start tries again instead of returning at once.
  EXPECT_THROW(t->startStreamTranscription(), std::runtime_error);
  EXPECT_EQ(capture->starts, 2);
  EXPECT_EQ(recording, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace murmeln
