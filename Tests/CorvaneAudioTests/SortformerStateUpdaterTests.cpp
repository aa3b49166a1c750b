// The streaming Sortformer state update: FIFO, silence profile and speaker-cache compression.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerStateUpdater.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
constexpr std::int64_t N = 4, D = 512;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Frame `id`'s embedding: D copies of the id, so a cache slot tells which frame it holds.
void appendFrame(std::vector<float>& embs, float id) { embs.insert(embs.end(), D, id); }

// Speaker (g / 10) % 4 speaks in frame g, except every fifth frame, which is silent.
std::vector<float> predsOf(std::int64_t g) {
  std::vector<float> p(N, 0.0f);
  if (g % 5 != 0) p[static_cast<std::size_t>((g / 10) % 4)] = 0.9f;
  return p;
}

TEST(SortformerStateUpdater, SigmoidAndLogPredictionScores) {
  EXPECT_THAT(SortformerStateUpdater::applySigmoid({0}), ElementsAre(0.5f));
  EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());

  SortformerStateUpdater u(SortformerConfig::default_());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uniform(-0.1f, 1.1f);
  std::vector<float> preds(40 * N);
  for (float& p : preds) p = uniform(rng);
  const auto scores = u.getLogPredScores(preds, 40);
  const double theta = 0.25;
  for (std::int64_t f = 0; f < 40; ++f) {
    double rest = 0;
    for (std::int64_t s = 0; s < N; ++s) rest += std::log(1 - std::min(std::max<double>(preds[f * N + s], 0), 1 - theta));
    for (std::int64_t s = 0; s < N; ++s) {
      const double p = preds[f * N + s];
      const double want = std::log(std::max(p, theta)) - std::log(1 - std::min(std::max(p, 0.0), 1 - theta)) +
                          std::log(2.0) + rest;
      EXPECT_NEAR(scores[f * N + s], want, 1e-5) << f << "," << s;
    }
  }
}

TEST(SortformerStateUpdater, DisablesNonSpeechAndBoostsTheEarlierFrameOfATie) {
  SortformerStateUpdater u(SortformerConfig::default_());
  // One speaker column is enough to see the rules; the others stay silent.
  std::vector<float> preds = {0.5f, 0, 0, 0, 0.9f, 0, 0, 0, 0.9f, 0, 0, 0, 0.7f, 0, 0, 0};
  std::vector<float> scores = {1.0f, 0, 0, 0, -0.5f, 0, 0, 0, 2.0f, 0, 0, 0, 2.0f, 0, 0, 0};
  u.disableLowScores(preds, scores, 4, 1);
  EXPECT_EQ(scores[0], -kInf);   // exactly 0.5 is not speech
  EXPECT_EQ(scores[4], -kInf);   // not positive, and the speaker has enough positive frames
  EXPECT_EQ(scores[1], -kInf);   // silent speakers
  u.boostTopKScores(scores, 4, 1, 2);
  EXPECT_FLOAT_EQ(scores[8], 2.0f + 2 * 0.6931472f);
  EXPECT_EQ(scores[12], 2.0f);

  std::vector<float> keep = {-0.5f, 0, 0, 0};
  u.disableLowScores({0.9f, 0, 0, 0}, keep, 1, 2);  // too few positive frames to drop it
  EXPECT_EQ(keep[0], -0.5f);
}

TEST(SortformerStateUpdater, CompressionWorkedByHand) {
  // K = 16 slots, G = 3 silence slots a speaker: perSpk 1, strongK 0, weakK 1, minPos 0.
  SortformerConfig c = SortformerConfig::default_();
  c.spkcacheLen = 16;
  SortformerStateUpdater u(c);
  SortformerStreamingState state(c);
  state.spkcacheLength = 20;
  std::vector<float> preds(20 * N, 0.0f);
  const auto speak = [&](int frame, int speaker, float p) { preds[frame * N + speaker] = p; };
  speak(0, 0, 0.9f);   // score ln 1.8
  speak(5, 0, 0.8f);   // ln 1.6: left out
  speak(10, 0, 0.95f); // ln 1.9, boosted
  speak(2, 1, 0.7f);   // ln 1.4, boosted
  speak(17, 1, 0.6f);  // ln 1.2 + 0.05 (newest frames): left out
  speak(12, 3, 0.99f); // ln 1.98, boosted
  speak(15, 0, 0.9f);  // overlap: both scores negative, disabled
  speak(15, 1, 0.9f);
  for (int f = 0; f < 20; ++f) appendFrame(state.spkcache, static_cast<float>(f));
  state.spkcachePreds = preds;
  state.meanSilenceEmbedding.assign(D, -1.0f);
  u.compressSpkcache(state);

  ASSERT_EQ(state.spkcacheLength, 16);
  ASSERT_EQ(state.spkcache.size(), static_cast<std::size_t>(16 * D));
  std::vector<float> slots;
  for (int i = 0; i < 16; ++i) slots.push_back(state.spkcache[static_cast<std::size_t>(i * D)]);
  // Speaker-major blocks, each ending with its three silence slots.
  EXPECT_THAT(slots, ElementsAre(0, 10, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, 12, -1, -1, -1));
  const auto& kept = *state.spkcachePreds;
  EXPECT_EQ(kept[1 * N + 0], 0.95f);
  EXPECT_EQ(kept[12 * N + 3], 0.99f);
  EXPECT_EQ(kept[2 * N + 0], 0.0f);
}

TEST(SortformerStateUpdater, TopKOrdersSlotsAndDisablesEmptyOnes) {
  SortformerConfig c = SortformerConfig::default_();
  c.spkcacheSilFramesPerSpk = 1;
  SortformerStateUpdater u(c);
  // Three frames (the last one a silence frame) and four speakers; equal scores go to the lower d.
  std::vector<float> scores = {1, -kInf, 5, -kInf, 1, -kInf, -kInf, -kInf, kInf, kInf, kInf, kInf};
  const auto top = u.getTopKIndices(scores, 3, 8);
  EXPECT_THAT(top.indices, ElementsAre(0, 1, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(top.isDisabled, (std::vector<bool>{false, false, true, true, false, true, true, true}));
  EXPECT_TRUE(u.getTopKIndices(scores, 3, 0).indices.empty());

  // Equal scores across the last slot: the lower d (speaker 0's frames) is kept, not speaker 2's.
  c.spkcacheSilFramesPerSpk = 0;
  const std::vector<float> tied = {1, -kInf, 1, -kInf, 1, -kInf, -kInf, -kInf};
  const auto cut = SortformerStateUpdater(c).getTopKIndices(tied, 2, 2);
  EXPECT_THAT(cut.indices, ElementsAre(0, 1));
  EXPECT_EQ(cut.isDisabled, (std::vector<bool>{false, false}));
}

TEST(SortformerStateUpdater, FillsTheFifoThenTheCacheAndCompressesOnTheSeventhMove) {
  const SortformerConfig c = SortformerConfig::default_();
  SortformerStateUpdater u(c);
  SortformerStreamingState state(c);
  std::int64_t next = 0;  // the next core frame's id
  for (int k = 0; k < 38; ++k) {
    const std::int64_t lc = k == 0 ? 0 : 1, rc = 7, C = 6;
    std::vector<float> chunk, preds;
    // Predictions of the cache and FIFO frames follow the frames they hold.
    for (std::int64_t f = 0; f < state.spkcacheLength; ++f) {
      const auto p = predsOf(static_cast<std::int64_t>(state.spkcache[static_cast<std::size_t>(f * D)]));
      preds.insert(preds.end(), p.begin(), p.end());
    }
    for (std::int64_t f = 0; f < state.fifoLength; ++f) {
      const auto p = predsOf(static_cast<std::int64_t>(state.fifo[static_cast<std::size_t>(f * D)]));
      preds.insert(preds.end(), p.begin(), p.end());
    }
    for (std::int64_t j = 0; j < lc + C + rc; ++j) {
      const std::int64_t id = next - lc + j;
      appendFrame(chunk, static_cast<float>(id));
      const auto p = predsOf(id);
      preds.insert(preds.end(), p.begin(), p.end());
    }
    const auto result = u.streamingUpdate(state, chunk, preds, lc, rc);
    EXPECT_EQ(result.confirmedFrameCount(), C);
    EXPECT_EQ(result.tentativeFrameCount(), rc);
    next += C;
    if (k == 0) {
      EXPECT_THAT(*state.fifoPreds, ::testing::SizeIs(C * N));
    }
    if (k == 6) {
      EXPECT_EQ(state.fifoLength, 11);  // 42 frames: 31 moved, 11 stay
      EXPECT_EQ(state.spkcacheLength, 31);
      EXPECT_FALSE(state.spkcachePreds);
      EXPECT_EQ(state.fifo[0], 31.0f);
      EXPECT_EQ(state.silenceFrameCount, 7);  // frames 0, 5, ..., 30
      EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 15.0f);
    }
    if (k == 36) {
      EXPECT_EQ(state.spkcacheLength, 186);
    }
  }
  // The seventh move overflowed the cache: 217 frames compressed to 188.
  ASSERT_EQ(state.spkcacheLength, 188);
  ASSERT_TRUE(state.spkcachePreds);
  EXPECT_EQ(state.spkcachePreds->size(), static_cast<std::size_t>(188 * N));
  int silenceSlots = 0;
  float previous = -1;
  for (std::int64_t i = 0; i < 188; ++i) {
    const float id = state.spkcache[static_cast<std::size_t>(i * D)];
    if (id == state.meanSilenceEmbedding[0]) {
      ++silenceSlots;
      continue;
    }
    // Every kept frame carries its own predictions.
    const auto p = predsOf(static_cast<std::int64_t>(id));
    for (std::int64_t s = 0; s < N; ++s) EXPECT_EQ((*state.spkcachePreds)[i * N + s], p[s]);
    previous = id;
  }
  EXPECT_GE(silenceSlots, 12);
  EXPECT_GE(previous, 0);
}

TEST(SortformerStateUpdater, RefusesShortPredictionsAndChunks) {
  const SortformerConfig c = SortformerConfig::default_();
  SortformerStateUpdater u(c);
  SortformerStreamingState state(c);
  state.fifoLength = 2;
  state.fifo.assign(2 * D, 0.0f);
  std::vector<float> chunk(3 * D, 0.0f);
  struct Case {
    std::size_t preds;
    std::int64_t lc, rc;
    const char* message;
  };
  const Case cases[] = {
      {4, 0, 1, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 4"},
      {12, 0, 1, "Insufficient preds length: Not enough predictions for chunk in streaming update: 16 > 12"},
      {16, 0, 1, "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 20 > 16"},
      {20, 2, 2, "Insufficient chunk length: Not enough chunk embeddings for streaming update: 2048 > 1536"},
  };
  for (const auto& k : cases) {
    try {
      u.streamingUpdate(state, chunk, std::vector<float>(k.preds, 0.5f), k.lc, k.rc);
      ADD_FAILURE() << k.message;
    } catch (const SortformerError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  EXPECT_EQ(state.fifoLength, 2);
}

}  // namespace
}  // namespace corvane
