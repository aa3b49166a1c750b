#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "CorvaneAudio/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineClusteringStage.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "CorvaneAudio/Shared/Signposts.hpp"
#include "Tests/Support/RecordedSignposts.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using Rows = std::vector<std::vector<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n points around each of the given directions, unit-normalised, deterministic.
Rows blobs(const Rows& directions, int perBlob, double noise, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  Rows out;
  for (int i = 0; i < perBlob; ++i)
    for (const auto& d : directions) {
      std::vector<double> v = d;
      for (double& x : v) x += gauss(rng);
      out.push_back(v);
    }
  return out;
}

Rows axes(int count, int dimension) {
  Rows out(count, std::vector<double>(dimension, 0.0));
  for (int i = 0; i < count; ++i) out[i][i] = 1.0;
  return out;
}

TEST(ClusteringVectorHelpers, SmallValues) {
  EXPECT_THAT(VDSPOperations::l2Normalize({3, 4}), ElementsAre(0.6f, 0.8f));
  EXPECT_THAT(VDSPOperations::l2Normalize({0, 0}), ElementsAre(0.0f, 0.0f));
  EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0f));
  EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
  EXPECT_THAT(VDSPOperations::matrixVectorMultiply({{1, 2}, {3, 4}}, {1, 1}), ElementsAre(3, 7));
  EXPECT_THAT(VDSPOperations::matrixVectorMultiply({{}, {}}, {}), ElementsAre(0, 0));
}

TEST(ClusteringSpeakerCount, ResolveTable) {
  struct Case {
    int64_t n;
    std::optional<int64_t> num, min, max;
    SpeakerCountConstraints want;
  };
  const Case cases[] = {
      {10, {}, {}, {}, {std::nullopt, 1, 10}},
      {10, 3, {}, {}, {3, 3, 3}},
      {2, 3, {}, {}, {2, 2, 2}},
      {10, {}, 5, 3, {3, 3, 3}},
      {0, {}, {}, {}, {1, 1, 1}},
      {10, 4, 1, 9, {4, 4, 4}},  // an exact count overrides the bounds
      {10, {}, -3, {}, {std::nullopt, 1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.num, c.min, c.max), c.want);
  }
}

TEST(ClusteringKMeans, GeneratorAndDegenerateInputs) {
  KMeansClustering::SeededRNG zero(0);
  EXPECT_EQ(zero.next(), 1442695040888963407ULL);
  EXPECT_EQ(zero.next(), 1876011003808476466ULL);
  EXPECT_EQ(zero.next(), 11166244414315200793ULL);
  KMeansClustering::SeededRNG seeded(42);
  EXPECT_EQ(seeded.next(10), 5u);
  EXPECT_EQ(seeded.next(9), 2u);
  EXPECT_EQ(seeded.next(8), 3u);

  const Rows three = {{3, 0}, {0, 2}, {1, 1}};
  auto r = KMeansClustering::clusterWithCentroids(three, 5, 100, 1);
  EXPECT_THAT(r.clusters, ElementsAre(0, 1, 2));
  EXPECT_EQ(r.centroids, three);  // not normalised
  r = KMeansClustering::clusterWithCentroids(three, 0, 100, 1);
  EXPECT_THAT(r.clusters, ElementsAre(0, 0, 0));
  EXPECT_TRUE(r.centroids.empty());
  EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, 1).clusters.empty());
}

TEST(ClusteringKMeans, RecoversSeparatedBlobsForAnySeed) {
  const Rows data = blobs(axes(3, 6), 10, 0.05, 7);  // row i belongs to blob i % 3
  for (uint64_t seed : {1ULL, 2ULL, 99ULL, 12345ULL}) {
    SCOPED_TRACE(seed);
    const auto r = KMeansClustering::clusterWithCentroids(data, 3, 100, seed);
    ASSERT_EQ(r.centroids.size(), 3u);
    for (size_t i = 3; i < data.size(); ++i) EXPECT_EQ(r.clusters[i], r.clusters[i % 3]);
    EXPECT_NE(r.clusters[0], r.clusters[1]);
    EXPECT_NE(r.clusters[1], r.clusters[2]);
    EXPECT_NE(r.clusters[0], r.clusters[2]);
    const auto again = KMeansClustering::clusterWithCentroids(data, 3, 100, seed);
    EXPECT_EQ(again.clusters, r.clusters);
    EXPECT_EQ(again.centroids, r.centroids);
  }
}

TEST(ClusteringAgglomerative, ThresholdAndEdgeCases) {
  const AHCClustering ahc;
  EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.6), 0.8944271909999159);
  EXPECT_EQ(ahc.convertThresholdToDistance(1.5), 0.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(-3.0), 2.0);
  EXPECT_EQ(ahc.convertThresholdToDistance(kNaN), std::numeric_limits<double>::infinity());

  struct Case {
    const char* name;
    Rows rows;
    double threshold;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"none", {}, 0.6, {}},
      {"one", {{1, 2}}, 0.6, {0}},
      {"empty rows", {{}, {}}, 0.6, {0, 0}},
      {"identical", {{1, 0}, {2, 0}}, 0.6, {0, 0}},
      {"orthogonal", {{1, 0}, {0, 1}}, 0.6, {0, 1}},
      {"threshold 1 keeps only exact merges", {{1, 0}, {1, 0.01}, {1, 0}}, 1.0, {0, 1, 0}},
      {"threshold -1 merges everything", axes(4, 4), -1.0, {0, 0, 0, 0}},
      {"nan threshold merges everything", axes(3, 3), kNaN, {0, 0, 0}},
      {"nan value gives own clusters", {{1, 0}, {kNaN, 1}, {1, 0}}, 0.6, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.want);
  }
  // Labels are numbered by first appearance.
  const Rows data = blobs(axes(3, 5), 6, 0.02, 3);
  const auto labels = ahc.cluster(data, 0.6);
  ASSERT_EQ(labels.size(), data.size());
  EXPECT_THAT(std::vector<int64_t>(labels.begin(), labels.begin() + 3), ElementsAre(0, 1, 2));
  for (size_t i = 3; i < labels.size(); ++i) EXPECT_EQ(labels[i], labels[i % 3]);
}

TEST(ClusteringAgglomerative, CutKeepsANodeWithinTheThresholdWhole) {
  // Leaves 0..3; node 4 = (0,1) at 0.9, node 5 = (2,4) at 0.5 (an inversion), root 6 = (3,5) at 2.
  const std::vector<double> dendrogram = {0, 1, 0.9, 2, 2, 4, 0.5, 3, 3, 5, 2.0, 4};
  EXPECT_THAT(AHCClustering::assignmentsFromDendrogram(dendrogram, 4, 0.6),
              ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(AHCClustering::remapClusterIds({1, 1, 1, 0}), ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(AHCClustering::remapClusterIds({5, 3, 5, 9, 3}), ElementsAre(0, 1, 0, 2, 1));
}

TEST(ClusteringSignposts, EachAlgorithmIsOneTimedInterval) {
  testsupport::RecordedSignposts signposts(diarizationSignposter());
  const AHCClustering ahc;
  EXPECT_TRUE(ahc.cluster({}, 0.7).empty());  // degenerate inputs return before the interval
  EXPECT_EQ(ahc.cluster(axes(3, 3), 0.7).size(), 3u);
  const VBxClustering vbx(OfflineDiarizerConfig{}, {1, 1, 1});
  EXPECT_EQ(vbx.refine(axes(3, 3), {0, 1, 1}).gamma.size(), 3u);
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(axes(3, 3), 2, 10, 1).clusters.size(), 3u);
  EXPECT_EQ(signposts.events(),
            (std::vector<std::string>{"Agglomerative Hierarchical Clustering begin", "Agglomerative Hierarchical Clustering end",
                                      "VBx Clustering Algorithm begin", "VBx Clustering Algorithm end",
                                      "KMeans Clustering begin", "KMeans Clustering end"}));
}

TEST(ClusteringStage, CentroidsAssignmentsAndTable) {
  namespace S = OfflineClusteringStage;
  // Three speakers along three axes, each heard in several windows; embedding 4 carries a NaN.
  const Rows dirs = axes(3, 256);
  const Rows noisy = blobs(dirs, 4, 0.01, 11);
  std::vector<TimedEmbedding> timed;
  for (size_t i = 0; i < noisy.size(); ++i) {
    TimedEmbedding e;
    e.chunkIndex = static_cast<int64_t>(i / 3);
    e.speakerIndex = static_cast<int64_t>(i % 3);
    e.embedding256.assign(noisy[i].begin(), noisy[i].end());
    e.rho128.assign(128, 0.0);
    for (int d = 0; d < 128; ++d) e.rho128[d] = noisy[i][d] * 40;
    timed.push_back(e);
  }
  timed[4].embedding256[7] = std::numeric_limits<float>::quiet_NaN();
  SegmentationOutput seg;
  seg.numChunks = 5;  // one window more than the embeddings cover
  seg.numSpeakers = 3;

  EXPECT_EQ(S::selectTrainingEmbeddings(timed).size(), timed.size() - 1);
  const auto result = S::run(timed, seg, OfflineDiarizerConfig{}, std::vector<double>(128, 1.0));
  ASSERT_EQ(result.centroids.size(), 3u);
  ASSERT_EQ(result.assignments.size(), timed.size());
  for (size_t i = 0; i < timed.size(); ++i) {
    if (i == 4) continue;
    EXPECT_EQ(result.assignments[i], result.assignments[i % 3]) << i;
  }
  EXPECT_EQ(result.assignments[4], 0);  // every score NaN: cluster 0
  ASSERT_EQ(result.chunkAssignments.size(), 5u);
  EXPECT_THAT(result.chunkAssignments[4], ElementsAre(-2, -2, -2));
  EXPECT_EQ(result.chunkAssignments[1][0], result.assignments[3]);

  // Centroid rules: adjusted centroids verbatim; tiny weights fall back to label means.
  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9, 9}, {1, 1}};
  EXPECT_EQ(S::computeCentroids({{1, 0}}, adjusted, {0}), adjusted.centroids);
  VBxOutput tiny;
  tiny.gamma = {{1, 0}, {0, 1}, {1, 0}};
  tiny.pi = {1e-8, 1e-7};
  EXPECT_EQ(S::computeCentroids({{2, 0}, {0, 4}, {4, 0}}, tiny, {1, 0, 1}),
            (Rows{{0, 4}, {3, 0}}));
  VBxOutput weighted;
  weighted.gamma = {{0.5, 0.5}, {0.0, 1.0}};
  weighted.pi = {0.25, 0.75};
  EXPECT_EQ(S::computeCentroids({{2, 0}, {0, 4}}, weighted, {0, 1}), (Rows{{2, 0}, {2.0 / 3, 8.0 / 3}}));
  EXPECT_EQ(S::computeFallbackCentroids({{1, 2}, {3, 4}}), (Rows{{2, 3}}));

  // Ties go to the lower index; a zero centroid stays as it is.
  EXPECT_THAT(S::assignEmbeddings({{1, 1}, {0, 1}, {}}, {{1, 0}, {0, 1}}), ElementsAre(0, 1, 0));
  // Out-of-grid embeddings and invalid clusters leave the table alone.
  std::vector<TimedEmbedding> odd(3);
  odd[0].chunkIndex = 0, odd[0].speakerIndex = 1;
  odd[1].chunkIndex = 7, odd[1].speakerIndex = 0;
  odd[2].chunkIndex = 1, odd[2].speakerIndex = 0;
  SegmentationOutput grid;
  grid.numChunks = 2;
  grid.numSpeakers = 2;
  EXPECT_EQ(S::buildChunkAssignments(grid, odd, {1, 0, 5}, 2),
            (std::vector<std::vector<int64_t>>{{-2, 1}, {-2, -2}}));
}

TEST(ClusteringStage, SpeakerCountWishesForceKMeans) {
  const Rows noisy = blobs(axes(2, 256), 5, 0.01, 5);
  std::vector<TimedEmbedding> timed;
  for (size_t i = 0; i < noisy.size(); ++i) {
    TimedEmbedding e;
    e.chunkIndex = static_cast<int64_t>(i);
    e.embedding256.assign(noisy[i].begin(), noisy[i].end());
    e.rho128.assign(noisy[i].begin(), noisy[i].begin() + 128);
    timed.push_back(e);
  }
  SegmentationOutput seg;
  seg.numChunks = static_cast<int64_t>(timed.size());
  seg.numSpeakers = 3;
  const std::vector<double> psi(128, 1.0);
  const auto two = OfflineClusteringStage::run(timed, seg, OfflineDiarizerConfig{}, psi);
  EXPECT_EQ(two.centroids.size(), 2u);
  const auto four = OfflineClusteringStage::run(
      timed, seg, OfflineDiarizerConfig{}.withSpeakers(4), psi);
  EXPECT_EQ(four.centroids.size(), 4u);
  const auto one = OfflineClusteringStage::run(
      timed, seg, OfflineDiarizerConfig{}.withSpeakers(std::nullopt, 1), psi);
  EXPECT_EQ(one.centroids.size(), 1u);
  EXPECT_THAT(one.assignments, ::testing::Each(0));
}

}  // namespace
}  // namespace corvane
