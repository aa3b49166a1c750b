#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <stdexcept>
#include <string>

#include "CorvaneAudio/ASR/ChunkProcessor.hpp"
#include "Tests/Support/CaptureOutput.hpp"

namespace corvane {
namespace {

// Records what each window is asked, and answers with one token per window at its first own frame.
class RecordingInference : public ChunkWindowInference {
 public:
  struct Call {
    int64_t originalLength, actualAudioFrames, contextFrameAdjustment, globalFrameOffset;
    bool isLastChunk;
    size_t windowSize;
    float firstSample;
  };
  std::vector<Call> calls;
  bool misaligned = false;
  std::set<size_t> cutAtTheLimit;  // calls (from 1) whose decoder stopped at the token limit

  ChunkWindowDecoding decodeWindow(const std::vector<float>& window, int64_t originalLength, int64_t actualAudioFrames,
                                   int64_t contextFrameAdjustment, bool isLastChunk,
                                   int64_t globalFrameOffset) override {
    calls.push_back({originalLength, actualAudioFrames, contextFrameAdjustment, globalFrameOffset, isLastChunk,
                     window.size(), window[0]});
    ChunkWindowDecoding d;
    d.tokenIds = {static_cast<int64_t>(calls.size())};
    d.timestamps = {globalFrameOffset + contextFrameAdjustment};
    d.confidences = misaligned ? std::vector<float>{} : std::vector<float>{0.9f};
    d.encoderSequenceLength = 188;
    d.tokenLimitReached = cutAtTheLimit.count(calls.size()) > 0;
    return d;
  }
  ASRResult processTranscriptionResult(const TranscriptionInput& input) override {
    ASRResult r;
    r.duration = static_cast<double>(input.audioSampleCount) / 16000.0;
    std::vector<TokenTiming> timings;
    for (size_t i = 0; i < input.tokenIds.size(); ++i) {
      timings.push_back({"", input.tokenIds[i], static_cast<double>(input.timestamps[i]), 0, input.confidences[i]});
    }
    r.tokenTimings = timings;
    return r;
  }
};

// Sample i holds i, so the first sample of each window shows where it was read from.
ChunkSampleReader rampSource(int64_t total, int failOnRead = -1) {
  auto reads = std::make_shared<int>(0);
  return [=](float* destination, int64_t offset, int64_t count) {
    if (++*reads == failOnRead) throw std::runtime_error("read failed");
    for (int64_t i = 0; i < count && offset + i < total; ++i) destination[i] = static_cast<float>(offset + i);
  };
}

TEST(ChunkProcessor, WindowsCarryTheirGeometry) {
  struct Case {
    int64_t total;
    std::vector<RecordingInference::Call> calls;
    std::vector<double> progress;
  };
  const Case cases[] = {
      {16000, {{16000, 13, 0, 0, true, 240000, 0}}, {}},
      {238080, {{238080, 186, 0, 0, true, 240000, 0}}, {}},
      {240001,
       {{238080, 186, 0, 0, false, 240000, 0}, {35201, 28, 1, 160, true, 240000, 204800}},
       {238080.0 / 240001.0}},
      {700000,
       {{238080, 186, 0, 0, false, 240000, 0},
        {239360, 187, 1, 160, false, 240000, 204800},
        {239360, 187, 1, 321, false, 240000, 410880},
        {83040, 65, 1, 482, true, 240000, 616960}},
       {238080.0 / 700000, 444160.0 / 700000, 650240.0 / 700000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    RecordingInference inference;
    std::vector<double> progress;
    ChunkProcessor processor(rampSource(c.total), c.total);
    const ASRResult result =
        processor.process(inference, std::chrono::steady_clock::now(), [&](double p) { progress.push_back(p); });
    ASSERT_EQ(inference.calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const auto& got = inference.calls[i];
      const auto& want = c.calls[i];
      EXPECT_EQ(got.originalLength, want.originalLength) << i;
      EXPECT_EQ(got.actualAudioFrames, want.actualAudioFrames) << i;
      EXPECT_EQ(got.contextFrameAdjustment, want.contextFrameAdjustment) << i;
      EXPECT_EQ(got.globalFrameOffset, want.globalFrameOffset) << i;
      EXPECT_EQ(got.isLastChunk, want.isLastChunk) << i;
      EXPECT_EQ(got.windowSize, want.windowSize) << i;
      EXPECT_EQ(got.firstSample, want.firstSample) << i;
    }
    EXPECT_EQ(progress, c.progress);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.total) / 16000.0);
    // The first own frame of window k is global frame k * 161: the merged tokens say so.
    ASSERT_EQ(result.tokenTimings->size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ((*result.tokenTimings)[i].startTime, 161.0 * i);
  }
}

// Chunks whose decoding stopped at the token limit lost their later tokens: one warning per
// transcription says how many, and none is written when no chunk was cut.
TEST(ChunkProcessor, TokensDroppedAtTheLimitAreReportedOncePerTranscription) {
  struct Case {
    std::set<size_t> cut;
    std::string expected;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {{1, 3}, "[CorvaneAudio.ChunkProcessor] Token limit reached in 2 of 4 chunks; tokens after the limit in those "
               "chunks were dropped\n"},
      {{}, ""}};
  for (const Case& c : cases) {
    RecordingInference inference;
    inference.cutAtTheLimit = c.cut;
    ChunkProcessor processor(rampSource(800000), 800000);
    const std::string err =
        testsupport::captureStderr([&] { processor.process(inference, std::chrono::steady_clock::now()); });
    ASSERT_EQ(inference.calls.size(), 4u);
    if (c.expected.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.ends_with(c.expected)) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("[WARN]"), std::string::npos) << err;
    }
  }
}

TEST(ChunkProcessor, FailuresEndTheCall) {
  RecordingInference inference;
  std::vector<double> progress;
  ChunkProcessor failingSource(rampSource(300000, 2), 300000);
  EXPECT_THROW(failingSource.process(inference, std::chrono::steady_clock::now(),
                                     [&](double p) { progress.push_back(p); }),
               std::runtime_error);
  EXPECT_EQ(progress.size(), 1u);

  RecordingInference misaligned;
  misaligned.misaligned = true;
  ChunkProcessor processor(rampSource(20000), 20000);
  try {
    processor.process(misaligned, std::chrono::steady_clock::now());
    ADD_FAILURE() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorDescription(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
  }

  RecordingInference none;
  ChunkProcessor empty(rampSource(0), 0);
  const ASRResult r = empty.process(none, std::chrono::steady_clock::now());
  EXPECT_TRUE(none.calls.empty());
  EXPECT_TRUE(r.tokenTimings->empty());
}

}  // namespace
}  // namespace corvane
