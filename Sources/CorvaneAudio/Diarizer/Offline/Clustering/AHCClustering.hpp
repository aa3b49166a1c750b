#pragma once
// Centroid-linkage agglomerative clustering of length-normalised embeddings, cut where the cosine
// threshold puts it. Seeds VBx.

#include <cstdint>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

namespace corvane {

struct AHCClustering {
  DiarizerLog logger{"OfflineAHC"};

  // One label per row, numbered by first appearance from 0. `threshold` is a cosine similarity.
  // Never fails: a linkage failure gives every row its own cluster. Rows must share one length.
  std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                               double threshold) const;

  // Exposed for tests: the steps of cluster().
  static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                               size_t dimension);
  double convertThresholdToDistance(double threshold) const;
  static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                        int64_t count, double distanceThreshold);
  static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels);
};

}  // namespace corvane
