// Generic centroid linkage for vector input.
//
// Every live node keeps its nearest neighbour among the live nodes with *smaller* ids. A merge
// creates a node with the largest id so far, so an existing node's candidate set only ever shrinks:
// its stored minimum stays exact while its neighbour lives, and is a lower bound once the neighbour
// is merged away. A min-heap over those minima (refreshed lazily when a stale entry reaches the top)
// therefore always yields the globally closest pair, without a pairwise distance matrix.
//
// Because a candidate set only shrinks, each node also keeps the best few candidates of its last
// full scan, ordered by (distance, id). When its neighbour is merged away, the best candidate still
// alive in that list is the exact new neighbour, so a node rescans its candidates only when every
// kept one is gone. Each pair's distance is thus computed about once, with no matrix.
//
// Distances run in 4-wide vectors (AVX2 and FMA when the processor has them) and stop early once
// they cannot enter the node's kept candidates; the first pass over the leaves runs in tiles that
// stay in cache.
#include "FastClusterWrapper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// ----- squared Euclidean distances -----

typedef double Vec4 __attribute__((vector_size(32)));

// Helpers take vectors by reference: passing them by value would depend on the target's ABI.
__attribute__((always_inline)) inline void addSquareOfDifference(Vec4& sum, const double* x, const double* y) {
  Vec4 a;
  Vec4 b;
  std::memcpy(&a, x, sizeof a);
  std::memcpy(&b, y, sizeof b);
  const Vec4 diff = a - b;
  sum += diff * diff;
}

__attribute__((always_inline)) inline double total(const Vec4& s0, const Vec4& s1, const Vec4& s2, const Vec4& s3) {
  const Vec4 s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// |x - y|^2, or, once a partial sum already exceeds `bound`, that partial sum (then also above
// `bound`; every term is non-negative and rounding is monotone, so a partial sum never exceeds the
// full one). Four running vector sums; the bound is checked every 64 values.
__attribute__((always_inline)) inline double squaredDistanceBody(const double* x, const double* y, int64_t dimension,
                                                                 double bound) {
  Vec4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  int64_t d = 0;
  while (d + 16 <= dimension) {
    const int64_t blockEnd = std::min(dimension, d + 64);
    for (; d + 16 <= blockEnd; d += 16) {
      addSquareOfDifference(s0, x + d, y + d);
      addSquareOfDifference(s1, x + d + 4, y + d + 4);
      addSquareOfDifference(s2, x + d + 8, y + d + 8);
      addSquareOfDifference(s3, x + d + 12, y + d + 12);
    }
    if (d + 16 <= dimension) {
      const double partial = total(s0, s1, s2, s3);
      if (partial > bound) return partial;
    }
  }
  double sum = total(s0, s1, s2, s3);
  for (; d < dimension; ++d) {
    const double diff = x[d] - y[d];
    sum += diff * diff;
  }
  return sum;
}

double squaredDistanceGeneric(const double* x, const double* y, int64_t dimension, double bound) {
  return squaredDistanceBody(x, y, dimension, bound);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) double squaredDistanceAvx2(const double* x, const double* y, int64_t dimension,
                                                               double bound) {
  return squaredDistanceBody(x, y, dimension, bound);
}
#endif

using DistanceKernel = double (*)(const double*, const double*, int64_t, double);

DistanceKernel chooseKernel() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &squaredDistanceAvx2;
#endif
  return &squaredDistanceGeneric;
}

const DistanceKernel squaredDistance = chooseKernel();

// ----- nodes -----

// Leaves read the caller's rows (never copied), merged nodes their stored size-weighted centroids.
class CentroidStore {
 public:
  CentroidStore(const double* rows, int64_t count, int64_t dimension)
      : rows_(rows),
        count_(count),
        dimension_(dimension),
        centroids_(static_cast<size_t>(count - 1) * dimension, 0.0),
        sizes_(static_cast<size_t>(2 * count - 1), 1) {}

  const double* row(int64_t node) const {
    return node < count_ ? rows_ + static_cast<size_t>(node) * dimension_
                         : &centroids_[static_cast<size_t>(node - count_) * dimension_];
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
  int64_t dimension() const { return dimension_; }

 private:
  const double* rows_;
  int64_t count_;
  int64_t dimension_;
  std::vector<double> centroids_;
  std::vector<int32_t> sizes_;
};

// The best candidates of one node's last full scan, smallest (distance, id) first.
constexpr int kKept = 8;

struct Candidate {
  double distance;
  int64_t node;
  bool operator<(const Candidate& other) const {
    return distance != other.distance ? distance < other.distance : node < other.node;
  }
};

struct CandidateList {
  std::array<Candidate, kKept> best;
  int32_t size = 0;
  int32_t next = 0;  // entries before it are known to be merged away

  void clear() {
    size = 0;
    next = 0;
  }
  void offer(Candidate c) {
    if (size == kKept && !(c < best[kKept - 1])) return;
    int32_t i = size < kKept ? size++ : kKept - 1;
    while (i > 0 && c < best[i - 1]) {
      best[i] = best[i - 1];
      --i;
    }
    best[i] = c;
  }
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

class Linkage {
 public:
  Linkage(const double* features, int64_t count, int64_t dimension)
      : store_(features, count, dimension),
        count_(count),
        alive_(static_cast<size_t>(2 * count - 1), 0),
        candidates_(static_cast<size_t>(2 * count - 1)),
        version_(static_cast<size_t>(2 * count - 1), 0) {}

  void run(const double* features, int64_t dimension, double* output) {
    // Distances may stop early only where no sum can turn into NaN on the way: finite inputs of
    // moderate size keep every partial sum and centroid finite. Otherwise every distance runs to
    // its end, so a NaN is always seen.
    const size_t values = static_cast<size_t>(count_) * static_cast<size_t>(dimension);
    for (size_t k = 0; k < values && mayStopEarly_; ++k) mayStopEarly_ = std::abs(features[k]) <= 1e150;
    for (int64_t i = 0; i < count_; ++i) alive_[i] = 1;
    scanLeaves();
    for (int64_t i = 1; i < count_; ++i) publish(i);

    for (int64_t step = 0; step < count_ - 1; ++step) {
      int64_t b = -1;
      while (!heap_.empty()) {
        const HeapEntry top = heap_.top();
        heap_.pop();
        if (!alive_[top.node] || top.version != version_[top.node]) continue;
        if (!alive_[neighbour(top.node)]) {
          refresh(top.node);  // stale: its neighbour was merged away
          continue;
        }
        b = top.node;
        break;
      }
      if (b < 0) throw std::logic_error("linkage heap ran dry");
      const CandidateList& list = candidates_[b];
      const int64_t a = list.best[list.next].node;  // a < b
      const double distance = list.best[list.next].distance;
      const int64_t target = count_ + step;
      store_.merge(a, b, target);
      alive_[a] = 0;
      alive_[b] = 0;
      alive_[target] = 1;
      double* row = output + static_cast<size_t>(step) * 4;
      row[0] = static_cast<double>(a);
      row[1] = static_cast<double>(b);
      row[2] = std::sqrt(distance);
      row[3] = store_.size(target);
      scan(target);
      publish(target);
    }
  }

 private:
  int64_t neighbour(int64_t node) const {
    const CandidateList& list = candidates_[node];
    return list.best[list.next].node;
  }

  // Pushes the node's current minimum onto the heap (none when it has no candidate).
  void publish(int64_t node) {
    const CandidateList& list = candidates_[node];
    ++version_[node];
    if (list.next < list.size) heap_.push({list.best[list.next].distance, node, version_[node]});
  }

  // Moves past merged-away candidates, rescanning when none is left.
  void refresh(int64_t node) {
    CandidateList& list = candidates_[node];
    while (list.next < list.size && !alive_[list.best[list.next].node]) ++list.next;
    if (list.next == list.size) scan(node);
    publish(node);
  }

  // What a candidate must beat to enter the node's list; distances above it may stop early.
  double bound(const CandidateList& list) const {
    if (!mayStopEarly_ || list.size < kKept) return std::numeric_limits<double>::infinity();
    return list.best[kKept - 1].distance;
  }

  void consider(CandidateList& list, const double* x, int64_t j) {
    const double d = squaredDistance(x, store_.row(j), store_.dimension(), bound(list));
    if (std::isnan(d)) throw NanDistance();
    list.offer({d, j});
  }

  // A full scan of `node` against every live node with a smaller id.
  void scan(int64_t node) {
    CandidateList& list = candidates_[node];
    list.clear();
    const double* x = store_.row(node);
    for (int64_t j = 0; j < node; ++j)
      if (alive_[j]) consider(list, x, j);
  }

  // The first scan of every leaf, in tiles of rows that stay in cache; each pair once.
  void scanLeaves() {
    constexpr int64_t kTile = 32;
    for (int64_t ib = 0; ib < count_; ib += kTile) {
      const int64_t ie = std::min(ib + kTile, count_);
      for (int64_t jb = 0; jb < ie; jb += kTile) {
        for (int64_t i = ib; i < ie; ++i) {
          const int64_t je = std::min(jb + kTile, i);
          CandidateList& list = candidates_[i];
          const double* x = store_.row(i);
          for (int64_t j = jb; j < je; ++j) consider(list, x, j);
        }
      }
    }
  }

  CentroidStore store_;
  int64_t count_;
  std::vector<char> alive_;
  std::vector<CandidateList> candidates_;
  std::vector<uint64_t> version_;
  std::priority_queue<HeapEntry> heap_;
  bool mayStopEarly_ = true;
};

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
    Linkage(features, static_cast<int64_t>(count), static_cast<int64_t>(dimension))
        .run(features, static_cast<int64_t>(dimension), output);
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
