#include "CorvaneAudio/ASR/ChunkMerge.hpp"

#include <algorithm>
#include <cmath>

#include "CorvaneAudio/Shared/ASRConstants.hpp"

namespace corvane {
namespace {

constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

int64_t floorToFrame(int64_t samples) { return samples / kFrame * kFrame; }

bool tokensMatch(const ChunkMerger::IndexedToken& a, const ChunkMerger::IndexedToken& b, double tolerance) {
  return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
}

}  // namespace

ChunkGeometry ChunkGeometry::make(int64_t sampleRate, double overlapSeconds, int64_t melContextSamples) {
  ChunkGeometry g;
  g.contextSamples = melContextSamples;
  g.chunkSamples =
      floorToFrame(std::max<int64_t>(ASRConstants::maxModelSamples - ASRConstants::melHopSize - melContextSamples, kFrame));
  const int64_t requested = static_cast<int64_t>(overlapSeconds * static_cast<double>(sampleRate));
  g.overlapSamples = floorToFrame(std::min(requested, g.chunkSamples / 2));
  g.strideSamples = floorToFrame(std::max(g.chunkSamples - g.overlapSamples, kFrame));
  return g;
}

ChunkGeometry::Chunk ChunkGeometry::chunk(int64_t index, int64_t totalSamples) const {
  Chunk c;
  c.start = index * strideSamples;
  c.end = std::min(c.start + chunkSamples, totalSamples);
  c.context = index == 0 ? 0 : contextSamples;
  c.isLast = c.start + chunkSamples >= totalSamples;
  return c;
}

std::vector<ChunkToken> ChunkMerger::mergeChunks(const std::vector<ChunkToken>& left,
                                                 const std::vector<ChunkToken>& right) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double d = frameDuration_;
  const double leftEnd = static_cast<double>(left.back().timestamp + 1) * d;
  const double rightStart = static_cast<double>(right.front().timestamp) * d;
  if (leftEnd <= rightStart) {
    std::vector<ChunkToken> out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }
  std::vector<IndexedToken> overlapLeft;
  for (size_t i = 0; i < left.size(); ++i) {
    const double start = static_cast<double>(left[i].timestamp) * d;
    const double end = static_cast<double>(left[i].timestamp + 1) * d;
    if (end > rightStart - overlapSeconds_) overlapLeft.push_back({static_cast<int64_t>(i), left[i], start, end});
  }
  std::vector<IndexedToken> overlapRight;
  for (size_t i = 0; i < right.size(); ++i) {
    const double start = static_cast<double>(right[i].timestamp) * d;
    const double end = static_cast<double>(right[i].timestamp + 1) * d;
    if (start < leftEnd + overlapSeconds_) overlapRight.push_back({static_cast<int64_t>(i), right[i], start, end});
  }
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) return mergeByMidpoint(left, right, leftEnd, rightStart, d);
  const double tolerance = overlapSeconds_ * 0.5;
  Pairs matches = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
  if (matches.size() < overlapLeft.size() / 2) {
    matches = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
    if (matches.empty()) return mergeByMidpoint(left, right, leftEnd, rightStart, d);
  }
  return mergeUsingMatches(matches, overlapLeft, overlapRight, left, right);
}

std::vector<ChunkToken> ChunkMerger::mergeByMidpoint(const std::vector<ChunkToken>& left,
                                                     const std::vector<ChunkToken>& right, double leftEndTime,
                                                     double rightStartTime, double frameDuration) {
  const double cutoff = (leftEndTime + rightStartTime) / 2;
  std::vector<ChunkToken> out;
  for (const auto& t : left) {
    if (static_cast<double>(t.timestamp) * frameDuration <= cutoff) out.push_back(t);
  }
  for (const auto& t : right) {
    if (static_cast<double>(t.timestamp) * frameDuration >= cutoff) out.push_back(t);
  }
  return out;
}

ChunkMerger::Pairs ChunkMerger::findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                                        const std::vector<IndexedToken>& overlapRight,
                                                        double tolerance) {
  Pairs best;
  if (overlapLeft.empty()) return best;
  for (size_t i = 0; i < overlapLeft.size(); ++i) {
    for (size_t j = 0; j < overlapRight.size(); ++j) {
      if (!tokensMatch(overlapLeft[i], overlapRight[j], tolerance)) continue;
      Pairs run{{i, j}};
      size_t a = i + 1;
      size_t b = j + 1;
      while (a < overlapLeft.size() && b < overlapRight.size() && tokensMatch(overlapLeft[a], overlapRight[b], tolerance)) {
        run.emplace_back(a++, b++);
      }
      if (run.size() > best.size()) best = std::move(run);
    }
  }
  return best;
}

ChunkMerger::Pairs ChunkMerger::findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                                  const std::vector<IndexedToken>& overlapRight,
                                                                  double tolerance) {
  const size_t a = overlapLeft.size();
  const size_t b = overlapRight.size();
  std::vector<std::vector<int64_t>> table(a + 1, std::vector<int64_t>(b + 1, 0));
  for (size_t i = 1; i <= a; ++i) {
    for (size_t j = 1; j <= b; ++j) {
      if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
        table[i][j] = table[i - 1][j - 1] + 1;
      } else {
        table[i][j] = std::max(table[i - 1][j], table[i][j - 1]);
      }
    }
  }
  Pairs pairs;
  size_t i = a;
  size_t j = b;
  while (i >= 1 && j >= 1) {
    if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (table[i][j - 1] < table[i - 1][j]) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<ChunkToken> ChunkMerger::mergeUsingMatches(const Pairs& matches,
                                                       const std::vector<IndexedToken>& overlapLeft,
                                                       const std::vector<IndexedToken>& overlapRight,
                                                       const std::vector<ChunkToken>& left,
                                                       const std::vector<ChunkToken>& right) {
  std::vector<ChunkToken> out(left.begin(), left.begin() + overlapLeft[matches.front().first].index);
  appendSplice(out, matches, overlapLeft, overlapRight, left, right);
  return out;
}

void ChunkMerger::appendSplice(std::vector<ChunkToken>& out, const Pairs& matches,
                               const std::vector<IndexedToken>& overlapLeft,
                               const std::vector<IndexedToken>& overlapRight, const std::vector<ChunkToken>& left,
                               const std::vector<ChunkToken>& right) {
  for (size_t m = 0; m < matches.size(); ++m) {
    const int64_t l = overlapLeft[matches[m].first].index;
    const int64_t r = overlapRight[matches[m].second].index;
    out.push_back(left[l]);
    if (m + 1 < matches.size()) {
      const int64_t nextL = overlapLeft[matches[m + 1].first].index;
      const int64_t nextR = overlapRight[matches[m + 1].second].index;
      const int64_t leftGap = nextL - l - 1;
      const int64_t rightGap = nextR - r - 1;
      if (rightGap > leftGap) {
        out.insert(out.end(), right.begin() + r + 1, right.begin() + nextR);
      } else {
        out.insert(out.end(), left.begin() + l + 1, left.begin() + nextL);
      }
    }
  }
  out.insert(out.end(), right.begin() + overlapRight[matches.back().second].index + 1, right.end());
}

void ChunkMerger::mergeInto(std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                            std::size_t from) const {
  if (left.empty()) {
    left = right;
    return;
  }
  if (right.empty()) return;
  const double d = frameDuration_;
  const double leftEnd = static_cast<double>(left.back().timestamp + 1) * d;
  const double rightStart = static_cast<double>(right.front().timestamp) * d;
  if (leftEnd <= rightStart) {
    left.insert(left.end(), right.begin(), right.end());
    return;
  }
  std::vector<IndexedToken> overlapLeft;
  for (size_t i = from; i < left.size(); ++i) {
    const double start = static_cast<double>(left[i].timestamp) * d;
    const double end = static_cast<double>(left[i].timestamp + 1) * d;
    if (end > rightStart - overlapSeconds_) overlapLeft.push_back({static_cast<int64_t>(i), left[i], start, end});
  }
  std::vector<IndexedToken> overlapRight;
  for (size_t i = 0; i < right.size(); ++i) {
    const double start = static_cast<double>(right[i].timestamp) * d;
    const double end = static_cast<double>(right[i].timestamp + 1) * d;
    if (start < leftEnd + overlapSeconds_) overlapRight.push_back({static_cast<int64_t>(i), right[i], start, end});
  }
  Pairs matches;
  if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
    const double tolerance = overlapSeconds_ * 0.5;
    matches = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
    if (matches.size() < overlapLeft.size() / 2) matches = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
  }
  if (matches.empty()) {
    // Midpoint merge: every token before `from` starts before the cutoff and stays.
    const double cutoff = (leftEnd + rightStart) / 2;
    size_t kept = from;
    for (size_t i = from; i < left.size(); ++i) {
      if (static_cast<double>(left[i].timestamp) * d <= cutoff) left[kept++] = left[i];
    }
    left.resize(kept);
    for (const auto& t : right) {
      if (static_cast<double>(t.timestamp) * d >= cutoff) left.push_back(t);
    }
    return;
  }
  const auto firstMatched = static_cast<size_t>(overlapLeft[matches.front().first].index);
  std::vector<ChunkToken> tail;
  appendSplice(tail, matches, overlapLeft, overlapRight, left, right);
  left.resize(firstMatched);
  left.insert(left.end(), tail.begin(), tail.end());
}

void ChunkTranscript::append(const std::vector<ChunkToken>& chunk) {
  if (!started_) {
    started_ = true;
    merged_ = chunk;
    return;
  }
  if (merged_.empty() || chunk.empty()) {
    merger_.mergeInto(merged_, chunk, 0);
    return;
  }
  const double d = merger_.frameDuration();
  // Tokens that end at or before this chunk's start minus the overlap are outside its overlap
  // zone, and every merge path keeps them as they are. The settled prefix grows while that holds;
  // a chunk starting earlier than the one before (never in practice) settles nothing.
  const double threshold = static_cast<double>(chunk.front().timestamp) * d - merger_.overlapSeconds();
  if (!(merger_.overlapSeconds() >= 0) || !(threshold >= settledUntil_)) settled_ = 0;
  while (settled_ < merged_.size() && static_cast<double>(merged_[settled_].timestamp + 1) * d <= threshold) ++settled_;
  settledUntil_ = threshold;
  merger_.mergeInto(merged_, chunk, settled_);
}

}  // namespace corvane
