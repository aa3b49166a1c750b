#pragma once
// The clustering stage of one diarization: training-set choice, agglomerative seeding, speaker-count
// bounds, VBx refinement, centroids, nearest-centroid assignment and the per-window table.

#include <cstdint>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace corvane::OfflineClusteringStage {

struct Result {
  std::vector<std::vector<double>> centroids;  // one per global speaker, 256-value space
  std::vector<int64_t> assignments;            // one cluster index per embedding
  std::vector<std::vector<int64_t>> chunkAssignments;  // [window][local speaker], -2 for none
  double seconds = 0.0;
};

// psi: the PLDA prior variances handed to VBx.
Result run(const std::vector<TimedEmbedding>& timed, const SegmentationOutput& segmentation,
           const OfflineDiarizerConfig& config, const std::vector<double>& psi);

std::vector<size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed);
std::vector<std::vector<double>> computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<int64_t>& initialClusters);
std::vector<std::vector<double>> computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int64_t>& clusters);
std::vector<std::vector<double>> computeFallbackCentroids(
    const std::vector<std::vector<double>>& embeddings);
std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                      const std::vector<std::vector<double>>& centroids);
std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timed,
                                                        const std::vector<int64_t>& assignments,
                                                        int64_t clusterCount);

}  // namespace corvane::OfflineClusteringStage
