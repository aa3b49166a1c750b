#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/ThreadPool.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

using mlx::Array;

RandomState::RandomState() : key_(mlx::random::bits({2})) {}

Array RandomState::nextKey() {
  static std::mutex mutex;  // one state may be shared between copies of an iterator
  std::lock_guard lock(mutex);
  auto [next, use] = mlx::random::split(key_);
  key_ = next;
  return use;
}

Array ArgMaxSampler::sample(const Array& logits) { return mlx::argmax(logits, -1); }

TopPSampler::TopPSampler(float temperature, float p, std::shared_ptr<RandomState> state)
    : temp(mlx::full({}, Array(temperature), mlx::float32)),
      topP(mlx::full({}, Array(p), mlx::float32)),
      randomState(state ? std::move(state) : std::make_shared<RandomState>()) {}

namespace {

// Buckets of weights by the top bits of their floats (exponent and 4 bits of mantissa): a larger
// bucket holds only larger weights, and equal weights share one. Weights are at most 1.
constexpr int kBucketShift = 19;
constexpr size_t kBuckets = (0x3F800000u >> kBucketShift) + 1;
inline uint32_t bucketOf(float w) {
  uint32_t u;
  std::memcpy(&u, &w, 4);
  return u >> kBucketShift;
}

struct Entry {
  float w;
  uint32_t id;
};

// The candidates in one bucket, in the nucleus's order: larger weight first, ties by lower id.
void gatherBucket(uint32_t bucket, const uint32_t* ids, const float* w, const std::vector<std::pair<size_t, size_t>>& runs,
                  std::vector<Entry>& out) {
  out.clear();
  for (const auto& [begin, end] : runs)
    for (size_t i = begin; i < end; ++i)
      if (bucketOf(w[ids[i]]) == bucket) out.push_back({w[ids[i]], ids[i]});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.w > b.w || (a.w == b.w && a.id < b.id); });
}

}  // namespace

// The kept set is the most probable entries, in weight order (ties by lower id), from the top
// down until their mass reaches topP; one uniform draw then picks within it in the same order.
//
// Weights exp((logit - largest) / temperature) and their sum are made in parallel on the
// library's pool, idle between decode steps. An entry below (1 - topP) / (2n) of the mass cannot
// be kept (all of those together hold less than 1 - topP), so a second parallel pass lists only
// the entries above that line, with a histogram of their mass by weight bucket. The kept set's
// edge and the draw are then found by walking the buckets from the top and ordering only the one
// bucket each lands in: nothing is sorted beyond a bucket's few entries.
//
// -inf logits are masked tokens and are never drawn. NaN or +inf (a model whose numbers broke),
// or a row with nothing left to draw, is a GenerationError rather than a guess.
Array TopPSampler::sample(const Array& input) {
  Array row = mlx::contiguous(mlx::astype(mlx::reshape(mlx::slice(input, 0, 0, 1), {-1}), mlx::float32));
  const auto n = static_cast<size_t>(row.size());
  if (n == 0) programmingError("TopPSampler needs at least one logit");
  if (n > std::numeric_limits<uint32_t>::max()) programmingError("TopPSampler: a row of more than 2^32 logits");
  const float t = temp.item<float>(), p = topP.item<float>();
  if (std::isnan(t)) throw GenerationError("the logits divided by the temperature " + std::to_string(t) + " are not numbers");
  const float* logits = row.data<float>();
  const float top = mlx::max(row).item<float>();
  if (std::isnan(top) || top == std::numeric_limits<float>::infinity()) {
    size_t i = 0;
    while (i < n && !std::isnan(logits[i]) && logits[i] != std::numeric_limits<float>::infinity()) ++i;
    throw GenerationError("the model's logits hold NaN or +infinity (at token " + std::to_string(i) + ")");
  }
  // Scaled from the largest logit down (a negative temperature ranks from the smallest up), so
  // that a finite logit over a tiny temperature never overflows: at most 0, masked ones -inf.
  const float anchor = t > 0 ? top : mlx::min(row).item<float>();
  if (t == 0 || anchor == -std::numeric_limits<float>::infinity() || std::isinf(t))
    throw GenerationError("no token can be drawn: every logit divided by the temperature " + std::to_string(t) +
                          " is infinite");

  // Kept per thread across steps: no allocation per token. (The pool's threads see them through
  // plain pointers, since by name they would reach their own thread_local copies.)
  thread_local std::vector<uint32_t> idBuffer;
  thread_local std::vector<float> weightBuffer;
  thread_local std::vector<double> sumBuffer, histogramBuffer;
  thread_local std::vector<size_t> countBuffer;
  thread_local std::vector<Entry> edge, landing;
  constexpr size_t kPiece = 16384;
  const size_t pieces = (n + kPiece - 1) / kPiece;
  idBuffer.resize(n);
  weightBuffer.resize(n);
  sumBuffer.assign(pieces, 0.0);
  countBuffer.assign(pieces, 0);
  uint32_t* ids = idBuffer.data();
  float* w = weightBuffer.data();
  double* sums = sumBuffer.data();
  size_t* counts = countBuffer.data();
  mlx::parallelFor(static_cast<int64_t>(pieces), 1, [&](int64_t a, int64_t b) {
    for (auto c = static_cast<size_t>(a); c < static_cast<size_t>(b); ++c) {
      const size_t begin = c * kPiece, len = std::min(n, begin + kPiece) - begin;
      sums[c] = mlx::fast::temperedExp(logits + begin, w + begin, static_cast<int64_t>(len), anchor, t);
    }
  });
  double total = 0;
  for (size_t c = 0; c < pieces; ++c) total += sums[c];
  // The line, and never below the smallest positive weight: a zero weight is never drawn. Only
  // the buckets from the line's up have entries.
  const double lineShare = p < 1 ? (1.0 - static_cast<double>(p)) / (2.0 * static_cast<double>(n)) : 0.0;
  const float line = std::max(static_cast<float>(lineShare * total), std::numeric_limits<float>::denorm_min());
  const uint32_t floorBucket = bucketOf(line);
  const size_t buckets = kBuckets - floorBucket;
  histogramBuffer.resize(pieces * buckets);
  double* histograms = histogramBuffer.data();
  mlx::parallelFor(static_cast<int64_t>(pieces), 1, [&](int64_t a, int64_t b) {
    for (auto c = static_cast<size_t>(a); c < static_cast<size_t>(b); ++c) {
      const size_t begin = c * kPiece, len = std::min(n, begin + kPiece) - begin;
      counts[c] = static_cast<size_t>(mlx::fast::atLeast(w + begin, static_cast<int64_t>(len), line, ids + begin));
      double* h = histograms + c * buckets;
      std::fill(h, h + buckets, 0.0);
      for (size_t i = begin; i < begin + counts[c]; ++i) {
        ids[i] += static_cast<uint32_t>(begin);
        h[bucketOf(w[ids[i]]) - floorBucket] += w[ids[i]];
      }
    }
  });
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t c = 0; c < pieces; ++c)
    if (counts[c]) runs.emplace_back(c * kPiece, c * kPiece + counts[c]);
  if (runs.empty()) throw GenerationError("no token can be drawn: the logits leave no probability");
  // Pieces' histograms merged in a fixed order, so the same row always gives the same sums.
  for (size_t c = 1; c < pieces; ++c)
    for (size_t k = 0; k < buckets; ++k) histograms[k] += histograms[c * buckets + k];
  const double* mass = histograms;  // by bucket - floorBucket
  size_t highest = buckets;
  while (highest > 0 && mass[highest - 1] == 0) --highest;
  size_t lowest = 0;
  while (mass[lowest] == 0) ++lowest;

  // The kept set: every bucket above the one where the mass reaches topP, and that bucket's
  // entries in order up to the one that reaches it. The most probable entry is always kept,
  // whatever topP holds (also a NaN topP).
  const double need = static_cast<double>(p) * total;
  size_t edgeBucket = lowest;
  double above = 0;
  for (size_t k = highest; k-- > lowest;) {
    if (mass[k] == 0) continue;
    if (!(above + mass[k] < need)) {
      edgeBucket = k;
      break;
    }
    if (k == lowest) {  // not reached, by rounding: everything is kept
      edgeBucket = k;
      break;
    }
    above += mass[k];
  }
  gatherBucket(static_cast<uint32_t>(edgeBucket + floorBucket), ids, w, runs, edge);
  size_t inEdge = 0;
  double keptMass = above;
  while (inEdge < edge.size()) {
    keptMass += edge[inEdge++].w;
    if (!(keptMass < need)) break;
  }
  edge.resize(inEdge);
  const double edgeMass = keptMass - above;

  // One uniform draw from the sampler's key picks within the kept mass, walked in the same order.
  const float u = mlx::random::uniform({}, mlx::float32, randomState->nextKey()).item<float>();
  const double target = u * keptMass;
  double running = 0;
  size_t landed = edgeBucket;
  for (size_t k = highest; k-- > edgeBucket;) {
    const double m = k == edgeBucket ? edgeMass : mass[k];
    if (m == 0) continue;
    if (target < running + m) {
      landed = k;
      break;
    }
    running += m;
  }
  if (landed == edgeBucket && running + edgeMass <= target) running = above;  // rounding: the last kept entry
  const std::vector<Entry>* within = &edge;
  if (landed != edgeBucket) {
    gatherBucket(static_cast<uint32_t>(landed + floorBucket), ids, w, runs, landing);
    within = &landing;
  }
  uint32_t chosen = within->back().id;
  for (const Entry& e : *within) {
    running += e.w;
    if (target < running) {
      chosen = e.id;
      break;
    }
  }
  return Array::fromVector(std::vector<uint32_t>{chosen}, {1});
}

CategoricalSampler::CategoricalSampler(float temperature, std::shared_ptr<RandomState> state)
    : temp(mlx::full({}, Array(temperature), mlx::float32)),
      randomState(state ? std::move(state) : std::make_shared<RandomState>()) {}

Array CategoricalSampler::sample(const Array& logits) {
  Array scaled = mlx::multiply(logits, mlx::reciprocal(temp));
  return mlx::random::categorical(scaled, -1, std::nullopt, std::nullopt, randomState->nextKey());
}

RepetitionContext::RepetitionContext(float penalty, int contextSize)
    : repetitionPenalty(penalty), repetitionContextSize(contextSize) {
  if (contextSize < 1) programmingError("repetitionContextSize must be at least 1");
}

void RepetitionContext::prompt(const Array& prompt) {
  auto ids = mlx::astype(prompt, mlx::int32).toVector<int>();
  size_t c = static_cast<size_t>(repetitionContextSize);
  if (ids.size() <= c) tokens = ids;
  else tokens.assign(ids.end() - static_cast<ptrdiff_t>(c), ids.end());
}

Array RepetitionContext::process(const Array& logits) {
  if (tokens.empty()) return logits;
  std::vector<uint32_t> ids(tokens.begin(), tokens.end());
  Array indices = Array::fromVector(ids, {static_cast<int64_t>(ids.size())});
  Array selected = mlx::take(logits, indices, -1);
  Array penalised = mlx::where(mlx::less(selected, Array(0.0f)), mlx::multiply(selected, Array(repetitionPenalty)),
                               mlx::divide(selected, Array(repetitionPenalty)));
  // Write each distinct id once: a repeated id is penalised once per step.
  Array idx = mlx::broadcastTo(mlx::reshape(indices, {1, -1}), {logits.shape(0), indices.shape(0)});
  if (logits.ndim() == 1) return mlx::putAlongAxis(logits, indices, penalised, -1);
  return mlx::putAlongAxis(logits, idx, penalised, -1);
}

void RepetitionContext::didSample(const Array& token) {
  int id = mlx::astype(token, mlx::int32).toVector<int>().at(0);
  if (static_cast<int>(tokens.size()) < repetitionContextSize) {
    tokens.push_back(id);
  } else {
    tokens[static_cast<size_t>(index)] = id;
    index = (index + 1) % repetitionContextSize;
  }
}

std::shared_ptr<LogitSampler> GenerateParameters::sampler() const {
  if (temperature == 0) return std::make_shared<ArgMaxSampler>();
  if (topP > 0 && topP < 1) return std::make_shared<TopPSampler>(temperature, topP);
  return std::make_shared<CategoricalSampler>(temperature);
}

std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
  if (repetitionPenalty && repetitionContextSize > 0)
    return std::make_unique<RepetitionContext>(*repetitionPenalty, repetitionContextSize);
  return nullptr;
}

}  // namespace parlance
