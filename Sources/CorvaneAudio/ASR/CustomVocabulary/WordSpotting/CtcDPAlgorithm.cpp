#include "CorvaneAudio/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "CorvaneAudio/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace corvane {

namespace {

constexpr float kUnreachable = -std::numeric_limits<float>::max();

// One cell of the programme: the best score of matching the first j tokens so far, and the frames
// of that alignment's first token and of its last token plus one.
struct Cell {
  float dp = kUnreachable;
  int64_t firstFrame = 0;
  int64_t lastMatch = 0;
};

// The programme for one term, two rows at a time: step() takes the next frame. Nothing of size T
// is kept.
class Programme {
 public:
  explicit Programme(std::span<const int64_t> keywordTokens)
      : tokens_(keywordTokens), width_(keywordTokens.size() + 1), cells_(2 * width_) {
    cells_[0].dp = 0;  // column 0: a match may start at any frame
    cells_[width_].dp = 0;
  }

  void step(const std::vector<float>& row, int64_t frame) {
    const Cell* previous = cells_.data() + (flip_ ? width_ : 0);
    Cell* current = cells_.data() + (flip_ ? 0 : width_);
    for (std::size_t j = 1; j < width_; ++j) {
      const int64_t k = tokens_[j - 1];
      const float advance = previous[j - 1].dp;
      const float stay = previous[j].dp;
      // Where an alignment that advances here began: this frame when j is its first token.
      const int64_t advanceStart = j == 1 ? frame : previous[j - 1].firstFrame;
      if (k == ContextBiasingConstants::wildcardTokenId) {
        current[j] = advance >= stay ? Cell{advance, advanceStart, frame + 1} : previous[j];
      } else if (k >= 0 && static_cast<std::size_t>(k) < row.size()) {
        const float candidate = row[static_cast<std::size_t>(k)] + std::max(advance, stay);
        current[j] = stay < candidate ? Cell{candidate, advance >= stay ? advanceStart : previous[j].firstFrame, frame + 1}
                                      : previous[j];
      } else {
        current[j] = Cell{};
      }
    }
    flip_ = !flip_;
  }

  // The last column's cell of the row just made.
  const Cell& last() const { return cells_[(flip_ ? width_ : 0) + width_ - 1]; }

 private:
  std::span<const int64_t> tokens_;
  std::size_t width_;
  std::vector<Cell> cells_;  // two rows of width_ cells; flip_ says which holds the newer one
  bool flip_ = false;
};

// Runs one term's programme over the frames and hands `visit` the last column's cell of every row
// t = 1 ... T as (t, score, firstFrame, lastMatch).
template <class Visit>
void runProgramme(CtcDPAlgorithm::Frames logProbs, std::span<const int64_t> keywordTokens, Visit&& visit) {
  Programme programme(keywordTokens);
  for (std::size_t t = 1; t <= logProbs.size(); ++t) {
    programme.step(logProbs[t - 1], static_cast<int64_t>(t - 1));
    const Cell& cell = programme.last();
    visit(t, cell.dp, cell.firstFrame, cell.lastMatch);
  }
}

// The best of rows t = from ... T, the first row reaching it (replaced only on a strictly higher
// score); row 0's cell (unreachable, frames 0) when none rises above the unreachable score.
struct Best {
  float score = kUnreachable;
  int64_t firstFrame = 0;
  int64_t lastMatch = 0;
  void offer(float s, int64_t first, int64_t last) {
    if (s > score) *this = {s, first, last};
  }
};

}  // namespace

CtcDPAlgorithm::FinalColumn CtcDPAlgorithm::fillDPTable(Frames logProbs, std::span<const int64_t> keywordTokens) {
  FinalColumn column;
  const std::size_t frames = logProbs.size();
  column.score.assign(frames + 1, keywordTokens.empty() ? 0.0f : kUnreachable);
  column.firstFrame.assign(frames + 1, 0);
  column.lastMatch.assign(frames + 1, 0);
  runProgramme(logProbs, keywordTokens, [&](std::size_t t, float score, int64_t first, int64_t last) {
    column.score[t] = score;
    column.firstFrame[t] = first;
    column.lastMatch[t] = last;
  });
  return column;
}

int64_t CtcDPAlgorithm::nonWildcardCount(std::span<const int64_t> keywordTokens) {
  return std::count_if(keywordTokens.begin(), keywordTokens.end(),
                       [](int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

namespace {

// The spotting of one term over the last column, fed row by row: peaks over t = N ... T (no lower
// than the row before, above the row after, the row past T counting as unreachable), else the
// first best row; then, optionally, overlapping spots merged.
class PeakScan {
 public:
  PeakScan(std::span<const int64_t> keywordTokens, float minScore)
      : n_(keywordTokens.size()), minScore_(minScore) {
    const int64_t count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    norm_ = count > 0 ? static_cast<float>(count) : 1.0f;
  }

  void offer(std::size_t t, float score, int64_t first, int64_t last) {
    if (t < n_) return;
    const float current = score / norm_;
    if (pending_) {
      judge(current);
      previous_ = pending_->score;
    }
    pending_ = CtcDPAlgorithm::Spot{current, first, last};
    best_.offer(current, first, last);
  }

  std::vector<CtcDPAlgorithm::Spot> finish(bool mergeOverlap) {
    judge(kUnreachable);
    if (spots_.empty() && best_.score >= minScore_) spots_.push_back({best_.score, best_.firstFrame, best_.lastMatch});
    if (!mergeOverlap) return std::move(spots_);
    std::stable_sort(spots_.begin(), spots_.end(),
                     [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcDPAlgorithm::Spot> merged;
    for (const auto& spot : spots_) {
      if (!merged.empty() && merged.back().endFrame >= spot.startFrame) {
        auto& last = merged.back();
        if (spot.score > last.score) last.startFrame = spot.startFrame;
        last.score = std::max(last.score, spot.score);
        last.endFrame = std::max(last.endFrame, spot.endFrame);
      } else {
        merged.push_back(spot);
      }
    }
    return merged;
  }

 private:
  // Row t is judged once row t + 1 is known.
  void judge(float next) {
    if (pending_ && previous_ <= pending_->score && next < pending_->score && pending_->score >= minScore_)
      spots_.push_back(*pending_);
  }

  std::size_t n_;
  float minScore_;
  float norm_ = 1.0f;
  float previous_ = kUnreachable;
  std::optional<CtcDPAlgorithm::Spot> pending_;
  Best best_;
  std::vector<CtcDPAlgorithm::Spot> spots_;
};

}  // namespace

std::vector<CtcDPAlgorithm::Spot> CtcDPAlgorithm::ctcWordSpotMultiple(Frames logProbs,
                                                                      std::span<const int64_t> keywordTokens,
                                                                      float minScore, bool mergeOverlap) {
  const std::span<const int64_t> terms[] = {keywordTokens};
  const float minScores[] = {minScore};
  return std::move(ctcWordSpotMultiple(logProbs, terms, minScores, mergeOverlap).front());
}

std::vector<std::vector<CtcDPAlgorithm::Spot>> CtcDPAlgorithm::ctcWordSpotMultiple(
    Frames logProbs, std::span<const std::span<const int64_t>> terms, std::span<const float> minScores,
    bool mergeOverlap) {
  const std::size_t frames = logProbs.size();
  std::vector<std::size_t> active;  // terms with something to spot
  std::vector<Programme> programmes;
  std::vector<PeakScan> scans;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::size_t n = terms[i].size();
    if (n == 0 || frames == 0 || frames < n) continue;
    active.push_back(i);
    programmes.emplace_back(terms[i]);
    scans.emplace_back(terms[i], minScores[i]);
  }
  // Frames outermost: each row is read once, while it is in the cache, for every term.
  for (std::size_t t = 1; t <= frames && !active.empty(); ++t) {
    const std::vector<float>& row = logProbs[t - 1];
    for (std::size_t a = 0; a < active.size(); ++a) {
      programmes[a].step(row, static_cast<int64_t>(t - 1));
      const Cell& cell = programmes[a].last();
      scans[a].offer(t, cell.dp, cell.firstFrame, cell.lastMatch);
    }
  }
  std::vector<std::vector<Spot>> results(terms.size());
  for (std::size_t a = 0; a < active.size(); ++a) results[active[a]] = scans[a].finish(mergeOverlap);
  return results;
}

CtcDPAlgorithm::Spot CtcDPAlgorithm::ctcWordSpotConstrained(Frames logProbs, std::span<const int64_t> keywordTokens,
                                                            int64_t searchStartFrame, int64_t searchEndFrame) {
  const auto frames = static_cast<int64_t>(logProbs.size());
  const auto n = static_cast<int64_t>(keywordTokens.size());
  const int64_t lo = std::max<int64_t>(searchStartFrame, 0);
  const int64_t hi = std::min(frames, searchEndFrame);
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  if (n == 0 || lo >= hi || hi - lo < n) return {kNone, lo, lo};
  Best best;
  runProgramme(logProbs.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)), keywordTokens,
               [&](std::size_t t, float score, int64_t first, int64_t last) {
                 if (t >= static_cast<std::size_t>(n)) best.offer(score, first, last);
               });
  const int64_t count = nonWildcardCount(keywordTokens);
  const float score = count >= 1 ? best.score / static_cast<float>(count) : best.score;
  return {score, lo + best.firstFrame, lo + best.lastMatch};
}

}  // namespace corvane
