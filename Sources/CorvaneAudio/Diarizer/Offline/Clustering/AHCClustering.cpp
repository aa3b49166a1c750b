#include "CorvaneAudio/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Shared/Signposts.hpp"
#include "FastClusterWrapper/FastClusterWrapper.h"

namespace corvane {

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     size_t dimension) {
  std::vector<double> flat(rows.size() * dimension, 0.0);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.size() != dimension) throw std::invalid_argument("embedding rows differ in length");
    const int n = static_cast<int>(dimension);
    const double squared = cblas_ddot(n, row.data(), 1, row.data(), 1);
    double* out = flat.data() + r * dimension;
    if (std::isnan(squared)) {  // keep the NaN so the linkage reports it instead of hiding it
      std::fill(out, out + dimension, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    if (!(squared > 0.0)) continue;  // a zero row stays zero
    cblas_dcopy(n, row.data(), 1, out, 1);
    cblas_dscal(n, 1.0 / std::sqrt(squared), out, 1);
  }
  return flat;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (std::fabs(threshold) > 1.0)
    logger.debug("Clustering threshold " + decimalText(threshold) +
                 " outside cosine range; clamping to [-1, 1]");
  const double t = std::max(threshold, -1.0);
  if (t >= 1.0) return 0.0;
  return std::sqrt(std::max(0.0, 2.0 - 2.0 * t));
}

std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                              int64_t count,
                                                              double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  const int64_t nodes = 2 * count - 1;
  std::vector<int64_t> first(nodes, -1), second(nodes, -1);
  std::vector<double> height(nodes, 0.0);
  for (int64_t i = 0; i < count - 1 && static_cast<size_t>(4 * i + 3) < dendrogram.size(); ++i) {
    first[count + i] = static_cast<int64_t>(dendrogram[4 * i]);
    second[count + i] = static_cast<int64_t>(dendrogram[4 * i + 1]);
    height[count + i] = dendrogram[4 * i + 2];
  }
  auto valid = [&](int64_t id) { return id >= 0 && id < nodes; };
  std::vector<int64_t> labels(count, -1);
  int64_t next = 0;
  std::vector<int64_t> stack{nodes - 1};
  while (!stack.empty()) {
    const int64_t node = stack.back();
    stack.pop_back();
    if (node < count) {
      if (labels[node] < 0) labels[node] = next++;
      continue;
    }
    if (height[node] <= distanceThreshold) {
      // The whole subtree is one cluster, whatever the heights below it.
      std::vector<int64_t> below{node};
      while (!below.empty()) {
        const int64_t id = below.back();
        below.pop_back();
        if (id < count) {
          labels[id] = next;
        } else {
          if (valid(first[id])) below.push_back(first[id]);
          if (valid(second[id])) below.push_back(second[id]);
        }
      }
      ++next;
      continue;
    }
    if (valid(first[node])) stack.push_back(first[node]);
    if (valid(second[node])) stack.push_back(second[node]);
  }
  for (auto& label : labels)
    if (label < 0) label = next++;
  return labels;
}

std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& labels) {
  std::map<int64_t, int64_t> numbering;
  std::vector<int64_t> out;
  out.reserve(labels.size());
  for (int64_t label : labels) {
    auto [it, inserted] = numbering.emplace(label, static_cast<int64_t>(numbering.size()));
    out.push_back(it->second);
  }
  return out;
}

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                            double threshold) const {
  const size_t count = embeddingFeatures.size();
  if (count == 0) return {};
  if (embeddingFeatures.front().empty()) return std::vector<int64_t>(count, 0);
  if (count == 1) return {0};
  platform::SignpostScope signpost("Agglomerative Hierarchical Clustering", diarizationSignposter());
  const size_t dimension = embeddingFeatures.front().size();
  std::vector<int64_t> ownClusters(count);
  for (size_t i = 0; i < count; ++i) ownClusters[i] = static_cast<int64_t>(i);

  std::vector<double> flat;
  try {
    flat = normalizeFeatures(embeddingFeatures, dimension);
  } catch (const std::invalid_argument&) {
    logger.error("Embedding rows differ in length; keeping every embedding in its own cluster");
    return ownClusters;
  }
  std::vector<double> dendrogram((count - 1) * 4, 0.0);
  const int32_t status = fastcluster_compute_centroid_linkage(flat.data(), count, dimension,
                                                              dendrogram.data(), dendrogram.size());
  if (status != 0) {
    logger.error("fastcluster failed with status " + std::to_string(status));
    return ownClusters;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(
      assignmentsFromDendrogram(dendrogram, static_cast<int64_t>(count), distance));
}

}  // namespace corvane
