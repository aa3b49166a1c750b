// Generic centroid linkage for vector input.
//
// Every live node keeps its nearest neighbour among the live nodes with *smaller* ids. A merge
// creates a node with the largest id so far, so an existing node's candidate set only ever shrinks:
// its stored minimum stays exact while its neighbour lives, and is a lower bound once the neighbour
// is merged away. A min-heap over those minima (refreshed lazily when a stale entry reaches the top)
// therefore always yields the globally closest pair, without a pairwise distance matrix.
#include "FastClusterWrapper.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <queue>
#include <stdexcept>
#include <vector>

namespace {

struct NanDistance : std::runtime_error {
  NanDistance() : std::runtime_error("NaN dissimilarity") {}
};

// Squared Euclidean distances between nodes; leaves read the caller's rows (never copied), merged
// nodes their stored size-weighted centroids.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* rows, int64_t count, int64_t dimension)
      : rows_(rows),
        count_(count),
        dimension_(dimension),
        centroids_(static_cast<size_t>(count - 1) * dimension, 0.0),
        sizes_(static_cast<size_t>(2 * count - 1), 1) {}

  double sqeuclidean(int64_t a, int64_t b) const {
    const double* x = row(a);
    const double* y = row(b);
    // Four running sums let the compiler keep several lanes busy without reordering one sum.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t d = 0;
    for (; d + 4 <= dimension_; d += 4) {
      const double d0 = x[d] - y[d], d1 = x[d + 1] - y[d + 1], d2 = x[d + 2] - y[d + 2], d3 = x[d + 3] - y[d + 3];
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    for (; d < dimension_; ++d) {
      const double diff = x[d] - y[d];
      s0 += diff * diff;
    }
    const double sum = (s0 + s1) + (s2 + s3);
    if (std::isnan(sum)) throw NanDistance();
    return sum;
  }

  // Writes node `target` (an id >= count) as the merge of a and b.
  void merge(int64_t a, int64_t b, int64_t target) {
    const double sa = sizes_[a];
    const double sb = sizes_[b];
    const double* x = row(a);
    const double* y = row(b);
    double* out = &centroids_[static_cast<size_t>(target - count_) * dimension_];
    for (int64_t d = 0; d < dimension_; ++d) out[d] = (sa * x[d] + sb * y[d]) / (sa + sb);
    sizes_[target] = sizes_[a] + sizes_[b];
  }

  int32_t size(int64_t node) const { return sizes_[node]; }

 private:
  const double* row(int64_t node) const {
    return node < count_ ? rows_ + static_cast<size_t>(node) * dimension_
                         : &centroids_[static_cast<size_t>(node - count_) * dimension_];
  }

  const double* rows_;
  int64_t count_;
  int64_t dimension_;
  std::vector<double> centroids_;
  std::vector<int32_t> sizes_;
};

struct HeapEntry {
  double distance;
  int64_t node;
  uint64_t version;
  // Smallest distance first; equal distances take the smaller node id.
  bool operator<(const HeapEntry& other) const {
    if (distance != other.distance) return distance > other.distance;
    return node > other.node;
  }
};

void computeLinkage(const double* features, int64_t count, int64_t dimension, double* output) {
  CentroidDissimilarity diss(features, count, dimension);
  const int64_t total = 2 * count - 1;
  std::vector<char> alive(total, 0);
  std::vector<int64_t> neighbour(total, -1);
  std::vector<double> minDistance(total, std::numeric_limits<double>::infinity());
  std::vector<uint64_t> version(total, 0);
  std::priority_queue<HeapEntry> heap;

  // Nearest live neighbour of `node` among live ids below `limit`; false when there is none.
  auto findNeighbour = [&](int64_t node, int64_t limit) {
    int64_t best = -1;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int64_t j = 0; j < limit; ++j) {
      if (!alive[j]) continue;
      const double d = diss.sqeuclidean(node, j);
      if (best < 0 || d < bestDistance) {
        best = j;
        bestDistance = d;
      }
    }
    neighbour[node] = best;
    minDistance[node] = bestDistance;
    ++version[node];
    if (best >= 0) heap.push({bestDistance, node, version[node]});
    return best >= 0;
  };

  for (int64_t i = 0; i < count; ++i) alive[i] = 1;
  for (int64_t i = 1; i < count; ++i) findNeighbour(i, i);

  for (int64_t step = 0; step < count - 1; ++step) {
    int64_t b = -1;
    while (!heap.empty()) {
      const HeapEntry top = heap.top();
      heap.pop();
      if (!alive[top.node] || top.version != version[top.node]) continue;
      if (!alive[neighbour[top.node]]) {
        findNeighbour(top.node, top.node);  // stale: its neighbour was merged away
        continue;
      }
      b = top.node;
      break;
    }
    if (b < 0) throw std::logic_error("linkage heap ran dry");
    const int64_t a = neighbour[b];  // a < b
    const int64_t target = count + step;
    diss.merge(a, b, target);
    alive[a] = 0;
    alive[b] = 0;
    alive[target] = 1;
    double* row = output + static_cast<size_t>(step) * 4;
    row[0] = a;
    row[1] = b;
    row[2] = std::sqrt(minDistance[b]);
    row[3] = diss.size(target);
    findNeighbour(target, target);
  }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* features, size_t count,
                                                        size_t dimension, double* output,
                                                        size_t outputCapacity) {
  if (features == nullptr || output == nullptr) return 1;
  if (count == 0) return 0;
  if (dimension == 0) return 1;
  constexpr size_t limit = size_t{1} << 31;
  if (count >= limit || dimension >= limit) return 2;
  if (outputCapacity / 4 < count - 1) return 3;
  if (count == 1) return 0;
  try {
    computeLinkage(features, static_cast<int64_t>(count), static_cast<int64_t>(dimension), output);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NanDistance&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
