#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CorvaneAudio/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using Seg = ReconstructedSegment;

Seg seg(const char* id, float start, float end, float quality = 1.0f) {
  return Seg{id, {}, start, end, quality};
}

std::vector<std::tuple<std::string, float, float>> spans(const std::vector<Seg>& segments) {
  std::vector<std::tuple<std::string, float, float>> out;
  for (const auto& s : segments) out.emplace_back(s.speakerId, s.startTimeSeconds, s.endTimeSeconds);
  return out;
}

SegmentationOutput oneWindow(std::vector<std::vector<float>> frames, double F, int64_t speakers) {
  SegmentationOutput out;
  out.numChunks = 1;
  out.numFrames = static_cast<int64_t>(frames.size());
  out.numSpeakers = speakers;
  out.frameDuration = F;
  out.chunkOffsets = {0.0};
  out.speakerWeights = {std::move(frames)};
  return out;
}

TEST(DiarizationReconstruction, WorkedExample) {
  const OfflineReconstruction r{OfflineDiarizerConfig{}};
  const auto segmentation = oneWindow({{0.9f, 0}, {0.8f, 0}, {0, 0.7f}, {0, 0.7f}}, 0.5, 2);
  const auto segments = r.buildSegments(segmentation, {{0, 1}}, {{1, 0}, {0, 1}});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (Seg{"S1", {1, 0}, 0.0f, 1.0f, 0.85f}));
  EXPECT_EQ(segments[1].speakerId, "S2");
  EXPECT_FLOAT_EQ(segments[1].startTimeSeconds, 1.0f);
  EXPECT_FLOAT_EQ(segments[1].endTimeSeconds, 2.0f);
  EXPECT_FLOAT_EQ(segments[1].qualityScore, 0.7f);
  const auto db = OfflineReconstruction::buildSpeakerDatabase(segments);
  EXPECT_EQ(db, (std::map<std::string, std::vector<float>>{{"S1", {1, 0}}, {"S2", {0, 1}}}));

  // Degenerate grids give nothing; a cluster beyond the centroids is ignored.
  SegmentationOutput empty;
  EXPECT_TRUE(r.buildSegments(empty, {}, {}).empty());
  auto zeroF = segmentation;
  zeroF.frameDuration = 0;
  EXPECT_TRUE(r.buildSegments(zeroF, {{0, 1}}, {{1, 0}}).empty());
  const auto noCentroids = r.buildSegments(oneWindow({{0.9f}, {0.9f}, {0.9f}}, 0.5, 1), {{0}}, {});
  ASSERT_EQ(noCentroids.size(), 1u);
  EXPECT_TRUE(noCentroids[0].embedding.empty());
}

TEST(DiarizationReconstruction, SpeakerCountRoundsHalvesToEven) {
  OfflineDiarizerConfig keep;
  keep.embedding.excludeOverlap = false;
  const OfflineReconstruction r{keep};
  const std::vector<std::vector<double>> centroids = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  struct Case {
    std::vector<float> weights;  // the same in all four frames
    size_t turns;                // = speakers counted per frame
  };
  const Case cases[] = {{{1.0f, 0.5f, 0.0f}, 2}, {{1.0f, 1.0f, 0.5f}, 2}, {{0.5f, 0.0f, 0.0f}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights[0] + c.weights[1] + c.weights[2]);
    std::vector<std::vector<float>> frames(4, c.weights);
    EXPECT_EQ(r.buildSegments(oneWindow(frames, 0.5, 3), {{0, 1, 2}}, centroids).size(), c.turns);
  }
  // A frame whose activity rounds to 2 while only one cluster scores activates cluster 0 too.
  std::vector<std::vector<float>> frames(4, {0.0f, 1.0f, 1.0f});
  const auto segments = r.buildSegments(oneWindow(frames, 0.5, 3), {{-2, 1, -2}}, centroids);
  EXPECT_THAT(spans(segments), ElementsAre(std::make_tuple("S1", 0.0f, 2.0f),
                                           std::make_tuple("S2", 0.0f, 2.0f)));
}

TEST(DiarizationReconstruction, MergeSanitizeAndOverlapTable) {
  const OfflineReconstruction r{OfflineDiarizerConfig{}};
  struct Case {
    const char* name;
    std::vector<Seg> in;
    double gap;
    std::vector<std::tuple<std::string, float, float>> merged;
  };
  const Case merges[] = {
      {"small gap merges", {seg("S1", 0, 2), seg("S1", 2.05f, 4)}, 0.1, {{"S1", 0, 4}}},
      {"wide gap stays", {seg("S1", 0, 2), seg("S1", 2.2f, 4)}, 0.1, {{"S1", 0, 2}, {"S1", 2.2f, 4}}},
      {"gap equal to threshold", {seg("S1", 0, 1), seg("S1", 1.5f, 3)}, 0.5, {{"S1", 0, 3}}},
      {"other speaker between", {seg("S1", 0, 1), seg("S2", 1.02f, 1.04f), seg("S1", 1.05f, 2)}, 0.1,
       {{"S1", 0, 1}, {"S2", 1.02f, 1.04f}, {"S1", 1.05f, 2}}},
  };
  for (const auto& c : merges) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans(OfflineReconstruction::mergeSegments(c.in, c.gap)), c.merged);
  }
  const auto q = OfflineReconstruction::mergeSegments({seg("S1", 0, 1, 1.0f), seg("S1", 1, 4, 0.2f)}, 0.1);
  EXPECT_FLOAT_EQ(q[0].qualityScore, 0.4f);

  EXPECT_EQ(spans(r.sanitize({seg("S1", 0, 0.9f), seg("S2", 2, 3)})),
            (std::vector<std::tuple<std::string, float, float>>{{"S2", 2, 3}}));
  const auto trimmed = r.sanitize({seg("S1", 0, 3, 0.9f), seg("S2", 2, 5, 0.9f)});
  EXPECT_EQ(spans(trimmed), (std::vector<std::tuple<std::string, float, float>>{{"S1", 0, 3}, {"S2", 3, 5}}));
  EXPECT_FLOAT_EQ(trimmed[1].qualityScore, 0.6f);
  EXPECT_EQ(spans(r.sanitize({seg("S1", 0, 3), seg("S2", 2, 3.5f)})),
            (std::vector<std::tuple<std::string, float, float>>{{"S1", 0, 3}}));
}

}  // namespace
}  // namespace corvane
