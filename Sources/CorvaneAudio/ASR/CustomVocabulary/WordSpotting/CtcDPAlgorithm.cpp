#include "CorvaneAudio/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <limits>

#include "CorvaneAudio/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace corvane {

namespace {

constexpr float kUnreachable = -std::numeric_limits<float>::max();

struct Row {
  std::vector<float> dp;
  std::vector<int64_t> firstFrame;
  std::vector<int64_t> lastMatch;

  explicit Row(std::size_t width) : dp(width, kUnreachable), firstFrame(width, 0), lastMatch(width, 0) { dp[0] = 0; }
};

}  // namespace

CtcDPAlgorithm::FinalColumn CtcDPAlgorithm::fillDPTable(Frames logProbs, std::span<const int64_t> keywordTokens) {
  const std::size_t frames = logProbs.size();
  const std::size_t n = keywordTokens.size();
  Row previous(n + 1);
  Row current(n + 1);
  FinalColumn column;
  column.score.assign(frames + 1, n == 0 ? 0.0f : kUnreachable);
  column.firstFrame.assign(frames + 1, 0);
  column.lastMatch.assign(frames + 1, 0);
  for (std::size_t t = 1; t <= frames; ++t) {
    const std::vector<float>& row = logProbs[t - 1];
    const auto frame = static_cast<int64_t>(t - 1);
    for (std::size_t j = 1; j <= n; ++j) {
      const int64_t k = keywordTokens[j - 1];
      const float advance = previous.dp[j - 1];
      const float stay = previous.dp[j];
      // Where an alignment that advances here began: this frame when j is its first token.
      const int64_t advanceStart = j == 1 ? frame : previous.firstFrame[j - 1];
      const auto take = [&](float score, int64_t start) {
        current.dp[j] = score;
        current.firstFrame[j] = start;
        current.lastMatch[j] = frame + 1;
      };
      const auto keep = [&] {
        current.dp[j] = stay;
        current.firstFrame[j] = previous.firstFrame[j];
        current.lastMatch[j] = previous.lastMatch[j];
      };
      if (k == ContextBiasingConstants::wildcardTokenId) {
        if (advance >= stay) {
          take(advance, advanceStart);
        } else {
          keep();
        }
      } else if (k >= 0 && static_cast<std::size_t>(k) < row.size()) {
        const float candidate = row[static_cast<std::size_t>(k)] + std::max(advance, stay);
        if (stay < candidate) {
          take(candidate, advance >= stay ? advanceStart : previous.firstFrame[j]);
        } else {
          keep();
        }
      } else {
        current.dp[j] = kUnreachable;
        current.firstFrame[j] = 0;
        current.lastMatch[j] = 0;
      }
    }
    column.score[t] = current.dp[n];
    column.firstFrame[t] = current.firstFrame[n];
    column.lastMatch[t] = current.lastMatch[n];
    std::swap(previous, current);
  }
  return column;
}

int64_t CtcDPAlgorithm::nonWildcardCount(std::span<const int64_t> keywordTokens) {
  return std::count_if(keywordTokens.begin(), keywordTokens.end(),
                       [](int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

std::vector<CtcDPAlgorithm::Spot> CtcDPAlgorithm::ctcWordSpotMultiple(Frames logProbs,
                                                                      std::span<const int64_t> keywordTokens,
                                                                      float minScore, bool mergeOverlap) {
  const std::size_t frames = logProbs.size();
  const std::size_t n = keywordTokens.size();
  if (n == 0 || frames == 0 || frames < n) return {};
  const FinalColumn column = fillDPTable(logProbs, keywordTokens);
  const int64_t count = nonWildcardCount(keywordTokens);
  const float norm = count > 0 ? static_cast<float>(count) : 1.0f;
  const auto at = [&](std::size_t t) { return column.score[t] / norm; };

  std::vector<Spot> spots;
  for (std::size_t t = n; t <= frames; ++t) {
    const float current = at(t);
    const float previous = t > n ? at(t - 1) : kUnreachable;
    const float next = t < frames ? at(t + 1) : kUnreachable;
    if (previous <= current && next < current && current >= minScore)
      spots.push_back({current, column.firstFrame[t], column.lastMatch[t]});
  }
  if (spots.empty()) {
    float best = kUnreachable;
    std::size_t index = 0;
    for (std::size_t t = n; t <= frames; ++t) {
      if (at(t) > best) {
        best = at(t);
        index = t;
      }
    }
    if (best >= minScore) spots.push_back({best, column.firstFrame[index], column.lastMatch[index]});
  }
  if (!mergeOverlap) return spots;

  std::stable_sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.startFrame < b.startFrame; });
  std::vector<Spot> merged;
  for (const Spot& spot : spots) {
    if (!merged.empty() && merged.back().endFrame >= spot.startFrame) {
      Spot& last = merged.back();
      if (spot.score > last.score) last.startFrame = spot.startFrame;
      last.score = std::max(last.score, spot.score);
      last.endFrame = std::max(last.endFrame, spot.endFrame);
    } else {
      merged.push_back(spot);
    }
  }
  return merged;
}

CtcDPAlgorithm::Spot CtcDPAlgorithm::ctcWordSpotConstrained(Frames logProbs, std::span<const int64_t> keywordTokens,
                                                            int64_t searchStartFrame, int64_t searchEndFrame) {
  const auto frames = static_cast<int64_t>(logProbs.size());
  const auto n = static_cast<int64_t>(keywordTokens.size());
  const int64_t lo = std::max<int64_t>(searchStartFrame, 0);
  const int64_t hi = std::min(frames, searchEndFrame);
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  if (n == 0 || lo >= hi || hi - lo < n) return {kNone, lo, lo};
  const FinalColumn column =
      fillDPTable(logProbs.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)), keywordTokens);
  float best = kUnreachable;
  std::size_t index = 0;
  for (auto t = static_cast<std::size_t>(n); t < column.score.size(); ++t) {
    if (best < column.score[t]) {
      best = column.score[t];
      index = t;
    }
  }
  const int64_t count = nonWildcardCount(keywordTokens);
  const float score = count >= 1 ? best / static_cast<float>(count) : best;
  return {score, lo + column.firstFrame[index], lo + column.lastMatch[index]};
}

}  // namespace corvane
