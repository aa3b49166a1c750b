#pragma once
// K-means on length-normalised embeddings with a forced number of clusters.

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::KMeansClustering {

// 64-bit linear congruential generator with unbiased bounded draws.
class SeededRNG {
 public:
  explicit SeededRNG(uint64_t state) : state_(state) {}
  uint64_t next();
  uint64_t next(uint64_t upperBound);  // in [0, upperBound); upperBound > 0

 private:
  uint64_t state_;
};

struct Result {
  std::vector<int64_t> clusters;
  std::vector<std::vector<double>> centroids;
};

// Never fails. Without a seed the generator starts from the system's random source.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                            int64_t maxIterations, std::optional<uint64_t> seed);

}  // namespace corvane::KMeansClustering
