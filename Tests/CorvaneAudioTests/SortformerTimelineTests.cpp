// The Sortformer timeline: probabilities to finalized and tentative segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerTimeline.hpp"

namespace corvane {
namespace {

using Span = std::tuple<std::int64_t, std::int64_t, bool>;  // start, end, finalized
constexpr std::int64_t N = 4;

// Speaker 0 takes `p0`; the others stay silent.
std::vector<float> speaker0(const std::vector<float>& p0) {
  std::vector<float> out(p0.size() * N, 0.0f);
  for (std::size_t f = 0; f < p0.size(); ++f) out[f * N] = p0[f];
  return out;
}

SortformerChunkResult chunk(const std::vector<float>& confirmed, const std::vector<float>& tentative = {}) {
  SortformerChunkResult c;
  c.speakerPredictions = speaker0(confirmed);
  c.frameCount = static_cast<std::int64_t>(confirmed.size());
  c.tentativePredictions = speaker0(tentative);
  c.tentativeFrameCount = static_cast<std::int64_t>(tentative.size());
  return c;
}

std::vector<Span> spans(const std::vector<SortformerSegment>& list) {
  std::vector<Span> out;
  for (const auto& s : list) out.emplace_back(s.startFrame, s.endFrame, s.isFinalized);
  return out;
}

std::vector<float> repeat(float p, int n) { return std::vector<float>(static_cast<std::size_t>(n), p); }

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SortformerTimeline, OnsetAboveAndOffsetBelowOneHalf) {
  SortformerTimeline t({});
  t.addChunk(chunk(join({repeat(0.5f, 2), repeat(0.9f, 3), repeat(0.5f, 2), repeat(0.1f, 3)})));
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{2, 7, true}));
  EXPECT_FLOAT_EQ(t.segments()[0][0].endTime(), 7 * 0.08f);
  EXPECT_EQ(t.numFrames(), 10);
  EXPECT_FLOAT_EQ(t.duration(), 0.8f);

  SortformerTimeline open({});
  open.addChunk(chunk(join({repeat(0.1f, 3), repeat(0.9f, 3)}), repeat(0.9f, 4)));
  EXPECT_TRUE(open.segments()[0].empty());
  EXPECT_THAT(spans(open.tentativeSegments()[0]), ::testing::ElementsAre(Span{3, 10, false}));
  EXPECT_FLOAT_EQ(open.tentativeDuration(), 0.8f);
}

TEST(SortformerTimeline, StreamsThreeChunksIntoOneFinalizedSegment) {
  SortformerTimeline t({});
  t.addChunk(chunk({0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f}, repeat(0.9f, 7)));
  EXPECT_TRUE(t.segments()[0].empty());
  EXPECT_THAT(spans(t.tentativeSegments()[0]), ::testing::ElementsAre(Span{3, 13, false}));
  t.addChunk(chunk(repeat(0.9f, 6), {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}));
  EXPECT_THAT(spans(t.tentativeSegments()[0]), ::testing::ElementsAre(Span{3, 14, false}));
  t.addChunk(chunk({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, repeat(0.1f, 7)));
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{3, 14, true}));
  EXPECT_TRUE(t.tentativeSegments()[0].empty());

  // The same chunks after a reset give the same segments.
  t.reset();
  EXPECT_EQ(t.numFrames(), 0);
  t.addChunk(chunk({0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f}, repeat(0.9f, 7)));
  t.addChunk(chunk(repeat(0.9f, 6), {0.9f, 0.9f, 0.1f}));
  t.addChunk(chunk({0.9f, 0.9f, 0.1f}));
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{3, 14, true}));
}

TEST(SortformerTimeline, MinimumLengthsAndPads) {
  struct Case {
    const char* what;
    SortformerPostProcessingConfig config;
    std::vector<float> p;
    std::vector<Span> segments;  // after finalize
  };
  SortformerPostProcessingConfig minOn3, minOff2, onsetPad3;
  minOn3.minFramesOn = 3;
  minOff2.minFramesOff = 2;
  onsetPad3.onsetPadFrames = 3;
  const Case cases[] = {
      {"a burst of minFramesOn frames is dropped", minOn3, join({repeat(0.9f, 3), repeat(0.1f, 5)}), {}},
      {"a gap of minFramesOff joins", minOff2,
       join({repeat(0.1f, 3), repeat(0.9f, 7), repeat(0.1f, 2), repeat(0.9f, 4), repeat(0.1f, 4)}),
       {{3, 16, true}}},
      {"an onset within minFramesOff of frame 0 starts there", minOff2,
       join({repeat(0.1f, 1), repeat(0.9f, 4), repeat(0.1f, 5)}), {{0, 5, true}}},
      {"a longer gap does not", minOff2, join({repeat(0.9f, 5), repeat(0.1f, 3), repeat(0.9f, 4), repeat(0.1f, 8)}),
       {{0, 5, true}, {8, 12, true}}},
      // Closed at frame 5 of 8 with a lag of 3: it waits for the next chunk, then becomes final.
      {"the onset pad stops at frame 0", onsetPad3, join({repeat(0.1f, 1), repeat(0.9f, 4), repeat(0.1f, 3)}),
       {{0, 5, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SortformerTimeline t(c.config);
    t.addChunk(chunk(c.p));
    t.addChunk(chunk(repeat(0.1f, 30)));
    t.finalize();
    EXPECT_EQ(spans(t.segments()[0]), c.segments);
  }
}

TEST(SortformerTimeline, FinalizeTakesTheOpenSpeechAndDropsAShortLastOne) {
  SortformerTimeline t({});
  t.addChunk(chunk(join({repeat(0.1f, 2), repeat(0.9f, 4)}), repeat(0.9f, 3)));
  t.finalize();
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{2, 9, false}));
  EXPECT_EQ(t.numFrames(), 9);
  EXPECT_TRUE(t.tentativePredictions().empty());

  SortformerPostProcessingConfig c;
  c.minFramesOn = 5;
  SortformerTimeline shortEnd(c);
  shortEnd.addChunk(chunk(join({repeat(0.9f, 7), repeat(0.1f, 3), repeat(0.9f, 2)}), repeat(0.9f, 2)));
  shortEnd.finalize();
  EXPECT_THAT(spans(shortEnd.segments()[0]), ::testing::ElementsAre(Span{0, 7, true}));

  // A chunk without frames changes nothing, but its tentative frames still show.
  SortformerTimeline empty({});
  empty.addChunk(chunk({}, repeat(0.9f, 3)));
  EXPECT_EQ(empty.numFrames(), 0);
  EXPECT_THAT(spans(empty.tentativeSegments()[0]), ::testing::ElementsAre(Span{0, 3, false}));
}

TEST(SortformerTimeline, OpenSpeechWithoutTentativeFramesShowsOnlyOnceFramesOrTheEndCloseIt) {
  SortformerTimeline t({});
  t.addChunk(chunk(join({repeat(0.1f, 2), repeat(0.9f, 4)})));
  EXPECT_TRUE(t.segments()[0].empty());
  EXPECT_TRUE(t.tentativeSegments()[0].empty());
  t.addChunk(chunk({}, repeat(0.9f, 3)));
  EXPECT_THAT(spans(t.tentativeSegments()[0]), ::testing::ElementsAre(Span{2, 9, false}));
  t.addChunk(chunk(repeat(0.9f, 2)));
  EXPECT_TRUE(t.tentativeSegments()[0].empty());
  // The end of the stream closes it; a second finalize adds nothing.
  t.finalize();
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{2, 8, false}));
  t.finalize();
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{2, 8, false}));
}

TEST(SortformerTimeline, ReadsTheRightFrameAfterTrimming) {
  SortformerPostProcessingConfig c;
  c.maxStoredFrames = 100;
  SortformerTimeline t(c);
  std::vector<float> p(150);
  for (int f = 0; f < 150; ++f) p[static_cast<std::size_t>(f)] = static_cast<float>(f) / 1000;
  t.addChunk(chunk(std::vector<float>(p.begin(), p.begin() + 90)));
  t.addChunk(chunk(std::vector<float>(p.begin() + 90, p.end())));
  EXPECT_EQ(t.framePredictions().size(), 400u);
  EXPECT_EQ(t.numFrames(), 150);
  // Trimming used to shift every frame: frame 120 read the probabilities of frame 170.
  EXPECT_FLOAT_EQ(t.probability(0, 120), 0.12f);
  EXPECT_FLOAT_EQ(t.probability(0, 50), 0.05f);
  EXPECT_EQ(t.probability(0, 49), 0.0f);  // no longer stored
  EXPECT_EQ(t.probability(0, 150), 0.0f);
  EXPECT_EQ(t.probability(4, 120), 0.0f);
}

// Streaming any chunking and then finalizing gives the segments of the whole-recording timeline,
// also with pads and minimum gaps, where closed segments wait before they are final.
TEST(SortformerTimeline, StreamingEqualsTheWholeRecordingForEveryConfiguration) {
  std::mt19937 rng(7);
  std::vector<float> all(400 * N);
  std::bernoulli_distribution flip(0.15);
  std::uniform_real_distribution<float> low(0.0f, 0.45f), high(0.55f, 1.0f);
  bool on[N] = {};
  for (std::size_t f = 0; f < 400; ++f)
    for (std::size_t s = 0; s < N; ++s) {
      if (flip(rng)) on[s] = !on[s];
      all[f * N + s] = on[s] ? high(rng) : low(rng);
    }
  struct Config {
    std::int64_t onsetPad, offsetPad, minOn, minOff;
  };
  const Config configs[] = {{0, 0, 0, 0}, {0, 2, 0, 0}, {1, 1, 2, 3}, {3, 0, 1, 5}, {0, 4, 0, 2}};
  for (const auto& k : configs) {
    SortformerPostProcessingConfig c;
    c.onsetPadFrames = k.onsetPad;
    c.offsetPadFrames = k.offsetPad;
    c.minFramesOn = k.minOn;
    c.minFramesOff = k.minOff;
    SCOPED_TRACE(std::to_string(k.onsetPad) + "/" + std::to_string(k.offsetPad) + "/" + std::to_string(k.minOn) +
                 "/" + std::to_string(k.minOff));
    const SortformerTimeline whole(all, c, true);
    for (int chunkFrames : {1, 6, 13}) {
      for (int tentativeFrames : {0, 7}) {
        SortformerTimeline streamed(c);
        std::int64_t f = 0;
        while (f < 400) {
          const std::int64_t n = std::min<std::int64_t>(chunkFrames, 400 - f);
          const std::int64_t t = std::min<std::int64_t>(tentativeFrames, 400 - f - n);
          SortformerChunkResult r;
          r.speakerPredictions.assign(all.begin() + f * N, all.begin() + (f + n) * N);
          r.frameCount = n;
          r.tentativePredictions.assign(all.begin() + (f + n) * N, all.begin() + (f + n + t) * N);
          r.tentativeFrameCount = t;
          streamed.addChunk(r);
          f += n;
        }
        streamed.finalize();
        for (std::size_t s = 0; s < N; ++s) {
          std::vector<std::pair<std::int64_t, std::int64_t>> a, b;
          for (const auto& seg : streamed.segments()[s]) a.emplace_back(seg.startFrame, seg.endFrame);
          for (const auto& seg : whole.segments()[s]) b.emplace_back(seg.startFrame, seg.endFrame);
          EXPECT_EQ(a, b) << "speaker " << s << ", chunks of " << chunkFrames << "+" << tentativeFrames;
        }
        EXPECT_EQ(streamed.framePredictions(), whole.framePredictions());
      }
    }
  }
}

TEST(SortformerTimeline, ASegmentClosedNearAChunkEndWaitsAndBecomesFinal) {
  SortformerPostProcessingConfig c;
  c.offsetPadFrames = 2;
  SortformerTimeline t(c);
  t.addChunk(chunk(join({repeat(0.9f, 4), repeat(0.1f, 2)}), repeat(0.1f, 3)));
  EXPECT_TRUE(t.segments()[0].empty());
  EXPECT_THAT(spans(t.tentativeSegments()[0]), ::testing::ElementsAre(Span{0, 6, false}));
  t.addChunk(chunk(repeat(0.1f, 6), repeat(0.1f, 3)));
  EXPECT_THAT(spans(t.segments()[0]), ::testing::ElementsAre(Span{0, 6, true}));
  EXPECT_TRUE(t.tentativeSegments()[0].empty());
}

}  // namespace
}  // namespace corvane
