#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "CorvaneAudio/ASR/ChunkMerge.hpp"

namespace corvane {
namespace {

TEST(ChunkGeometry, SplitsLongAudioIntoOverlappingChunks) {
  const ChunkGeometry g = ChunkGeometry::make(16000, 2.0, 1280);
  EXPECT_EQ(g.chunkSamples, 238080);
  EXPECT_EQ(g.overlapSamples, 32000);
  EXPECT_EQ(g.strideSamples, 206080);

  struct Case {
    int64_t total, index, readFrom, end;
    bool isLast;
  };
  const Case cases[] = {
      {238080, 0, 0, 238080, true},
      {238081, 0, 0, 238080, false},
      {238081, 1, 204800, 238081, true},
      {240001, 1, 204800, 240001, true},
      {16000, 0, 0, 16000, true},
      {700000, 3, 618240 - 1280, 700000, true},
  };
  for (const auto& c : cases) {
    const auto chunk = g.chunk(c.index, c.total);
    EXPECT_EQ(chunk.start - chunk.context, c.readFrom) << c.total << "/" << c.index;
    EXPECT_EQ(chunk.end, c.end) << c.total << "/" << c.index;
    EXPECT_EQ(chunk.isLast, c.isLast) << c.total << "/" << c.index;
  }
}

std::vector<ChunkToken> tokens(std::initializer_list<std::pair<int64_t, int64_t>> idAndFrame, float confidence) {
  std::vector<ChunkToken> out;
  for (auto [id, frame] : idAndFrame) out.push_back({id, frame, confidence});
  return out;
}

std::vector<int64_t> ids(const std::vector<ChunkToken>& list) {
  std::vector<int64_t> out;
  for (const auto& t : list) out.push_back(t.token);
  return out;
}

TEST(ChunkMerge, MergesNeighboursAtTheirOverlap) {
  const ChunkMerger merger(16000, 2.0);
  struct Case {
    const char* name;
    std::vector<ChunkToken> left, right;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"apart in time: concatenated", tokens({{1, 190}, {2, 200}}, 1), tokens({{3, 230}, {4, 240}}, 0),
       {1, 2, 3, 4}},
      {"contiguous run b c d", tokens({{9, 100}, {10, 150}, {11, 160}, {12, 170}, {13, 180}}, 1),
       tokens({{11, 161}, {12, 171}, {13, 181}, {14, 190}, {15, 200}}, 0), {9, 10, 11, 12, 13, 14, 15}},
      {"common tokens a second apart: midpoint", tokens({{1, 150}, {2, 160}, {3, 170}}, 1),
       tokens({{1, 163}, {2, 173}, {5, 180}}, 0), {1, 2, 2, 5}},
      {"one left token in the zone: midpoint", tokens({{1, 10}, {2, 166}}, 1), tokens({{2, 166}, {3, 175}}, 0),
       {1, 2, 3}},
      {"subsequence with gaps", tokens({{1, 150}, {2, 152}, {20, 154}, {3, 156}, {21, 158}, {4, 160}}, 1),
       tokens({{1, 150}, {2, 152}, {30, 154}, {3, 156}, {31, 157}, {32, 158}, {4, 160}, {5, 170}}, 0),
       {1, 2, 20, 3, 31, 32, 4, 5}},
      {"empty right", tokens({{1, 5}}, 1), {}, {1}},
      {"empty left", {}, tokens({{1, 5}}, 0), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merger.mergeChunks(c.left, c.right);
    EXPECT_EQ(ids(merged), c.expected);
  }
  // A matched token keeps the left chunk's version.
  const auto merged = merger.mergeChunks(cases[1].left, cases[1].right);
  EXPECT_EQ(merged[2], (ChunkToken{11, 160, 1}));
  EXPECT_EQ(merged[5], (ChunkToken{14, 190, 0}));
}

TEST(ChunkMerge, MidpointKeepsTokensAtTheCutoffOnBothSides) {
  // Quarter-second frames keep the arithmetic exact: the cutoff 1.0 s is frame 4.
  const auto merged = ChunkMerger::mergeByMidpoint(tokens({{1, 2}, {2, 4}, {3, 6}}, 1),
                                                   tokens({{4, 2}, {5, 4}, {6, 6}}, 0), 1.5, 0.5, 0.25);
  EXPECT_EQ(ids(merged), (std::vector<int64_t>{1, 2, 5, 6}));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Chunk lists as a decoder gives them for a spoken transcript: each chunk holds the words in its
// frames, with some dropped, shifted by a frame, misheard, or out of order, and now and then a
// chunk that decoded to nothing or starts earlier than the one before.
std::vector<std::vector<ChunkToken>> decodedChunks(std::mt19937& rng, int chunks) {
  const ChunkGeometry g = ChunkGeometry::make(16000, 2.0, 1280);
  const int64_t totalFrames = (g.strideSamples * (chunks - 1) + g.chunkSamples) / 1280;
  std::vector<ChunkToken> spoken;
  std::uniform_int_distribution<int64_t> gap(1, 7), word(1, 12);
  for (int64_t f = gap(rng); f < totalFrames; f += gap(rng)) spoken.push_back({word(rng), f, 0.9f});
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<ChunkToken>> out;
  for (int k = 0; k < chunks; ++k) {
    const auto c = g.chunk(k, totalFrames * 1280);
    const int64_t first = (c.start - c.context) / 1280, last = c.end / 1280;
    std::vector<ChunkToken> list;
    if (u(rng) < 0.05) {
      out.push_back(list);
      continue;
    }
    for (ChunkToken t : spoken) {
      if (t.timestamp < first || t.timestamp >= last || u(rng) < 0.1) continue;
      if (u(rng) < 0.1) t.timestamp = std::clamp<int64_t>(t.timestamp + (u(rng) < 0.5 ? -1 : 1), first, last - 1);
      if (u(rng) < 0.05) t.token = word(rng);
      t.confidence = static_cast<float>(k);
      list.push_back(t);
    }
    if (list.size() > 2 && u(rng) < 0.1) std::swap(list[1], list[2]);
    if (!list.empty() && u(rng) < 0.03) list.front().timestamp = std::max<int64_t>(0, first - 300);
    out.push_back(std::move(list));
  }
  return out;
}

// Merging chunk by chunk as they arrive gives exactly what merging every chunk into the first with
// mergeChunks gives.
TEST(ChunkTranscript, EqualsMergingEachChunkIntoAllBefore) {
  const ChunkMerger merger(16000, 2.0);
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const auto chunks = decodedChunks(rng, round % 10 == 0 ? 120 : 1 + round % 12);
    std::vector<ChunkToken> expected = chunks.front();
    for (size_t i = 1; i < chunks.size(); ++i) expected = merger.mergeChunks(expected, chunks[i]);
    ChunkTranscript transcript(16000, 2.0);
    for (const auto& c : chunks) transcript.append(c);
    ASSERT_EQ(transcript.tokens(), expected);
  }
}

}  // namespace
}  // namespace corvane
