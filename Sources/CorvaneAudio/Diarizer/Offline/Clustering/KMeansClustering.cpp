#include "CorvaneAudio/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <sys/random.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "CorvaneAudio/Shared/Signposts.hpp"

namespace corvane::KMeansClustering {

uint64_t SeededRNG::next() {
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  return state_;
}

uint64_t SeededRNG::next(uint64_t upperBound) {
  const uint64_t threshold = (0 - upperBound) % upperBound;  // (2^64 - u) mod u
  while (true) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next()) * upperBound;
    if (static_cast<uint64_t>(product) >= threshold) return static_cast<uint64_t>(product >> 64);
  }
}

namespace {

uint64_t systemSeed() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& rows) {
  std::vector<std::vector<double>> out = rows;
  for (auto& row : out) {
    double squared = 0.0;
    for (double v : row) squared += v * v;
    const double norm = std::sqrt(squared);
    if (norm > 1e-10)
      for (double& v : row) v /= norm;
  }
  return out;
}

std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& rows,
                                                     int64_t k, SeededRNG& rng) {
  const auto n = static_cast<int64_t>(rows.size());
  std::vector<int64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (int64_t i = 0; i + 1 < n; ++i) {
    const auto r = static_cast<int64_t>(rng.next(static_cast<uint64_t>(n - i)));
    std::swap(order[i], order[i + r]);
  }
  std::vector<std::vector<double>> centroids;
  for (int64_t i = 0; i < k; ++i) centroids.push_back(rows[order[i]]);
  return centroids;
}

std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& rows,
                                                 const std::vector<int64_t>& assignments, int64_t k,
                                                 size_t dimension, SeededRNG& rng) {
  std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
  std::vector<int64_t> counts(k, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t c = assignments[i];
    if (c < 0 || c >= k) continue;  // outside the contract; ignored rather than read out of range
    for (size_t d = 0; d < dimension && d < rows[i].size(); ++d) sums[c][d] += rows[i][d];
    ++counts[c];
  }
  for (int64_t c = 0; c < k; ++c) {
    if (counts[c] > 0) {
      const double scale = 1.0 / static_cast<double>(counts[c]);
      for (double& v : sums[c]) v *= scale;
    } else if (!rows.empty()) {
      sums[c] = rows[rng.next(rows.size())];
    }
  }
  return sums;
}

}  // namespace

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                            int64_t maxIterations, std::optional<uint64_t> seed) {
  const DiarizerLog logger("KMeansClustering");
  platform::SignpostScope signpost("KMeans Clustering", diarizationSignposter());
  const auto n = static_cast<int64_t>(embeddings.size());
  if (n == 0) return {};
  if (embeddings.front().empty() || numClusters <= 0)
    return {std::vector<int64_t>(n, 0), {}};
  if (numClusters >= n) {
    Result r;
    for (int64_t i = 0; i < n; ++i) r.clusters.push_back(i);
    r.centroids = embeddings;
    return r;
  }
  const int64_t k = numClusters;
  const size_t dimension = embeddings.front().size();
  SeededRNG rng(seed ? *seed : systemSeed());
  const auto rows = normalizeEmbeddings(embeddings);
  auto centroids = initializeCentroids(rows, k, rng);
  std::vector<int64_t> previous(n, 0);
  int64_t iteration = 0;
  while (iteration != maxIterations) {
    std::vector<int64_t> assignment(n, 0);
    for (int64_t i = 0; i < n; ++i) {
      double best = std::numeric_limits<double>::max();
      int64_t bestIndex = 0;
      for (int64_t c = 0; c < k; ++c) {
        if (centroids[c].size() != rows[i].size()) continue;
        double distance = 0.0;
        for (size_t d = 0; d < rows[i].size(); ++d) {
          const double diff = rows[i][d] - centroids[c][d];
          distance += diff * diff;
        }
        if (distance < best) {
          best = distance;
          bestIndex = c;
        }
      }
      assignment[i] = bestIndex;
    }
    if (assignment == previous) break;
    ++iteration;
    centroids = updateCentroids(rows, assignment, k, dimension, rng);
    if (iteration >= 82)
      logger.warning("K-Means slow convergence at iteration " + std::to_string(iteration));
    previous = std::move(assignment);
  }
  return {previous, centroids};
}

}  // namespace corvane::KMeansClustering
