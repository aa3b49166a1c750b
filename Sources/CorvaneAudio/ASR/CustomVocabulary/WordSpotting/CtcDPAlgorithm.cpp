#include "CorvaneAudio/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "CorvaneAudio/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace corvane {

namespace {

constexpr float kUnreachable = -std::numeric_limits<float>::max();

// One cell of the programme: the best score of matching the first j tokens so far, the frame in
// which that alignment matches token j, and that frame plus one.
struct Cell {
  float dp = kUnreachable;
  int64_t backtrack = 0;
  int64_t lastMatch = 0;
};

// The programme for one term, two rows at a time: step() takes the next frame. The spotting
// operations read only the last column, so nothing of size T is kept.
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
      if (k == ContextBiasingConstants::wildcardTokenId) {
        current[j] = advance >= stay ? Cell{advance, frame, frame + 1} : previous[j];
      } else if (k >= 0 && static_cast<std::size_t>(k) < row.size()) {
        const float candidate = row[static_cast<std::size_t>(k)] + std::max(advance, stay);
        current[j] = stay < candidate ? Cell{candidate, frame, frame + 1} : previous[j];
      } else {
        current[j] = Cell{};
      }
    }
    flip_ = !flip_;
  }

  // The row just made, width() cells.
  const Cell* row() const { return cells_.data() + (flip_ ? width_ : 0); }
  std::size_t width() const { return width_; }
  const Cell& last() const { return row()[width_ - 1]; }

 private:
  std::span<const int64_t> tokens_;
  std::size_t width_;
  std::vector<Cell> cells_;  // two rows of width_ cells; flip_ says which holds the newer one
  bool flip_ = false;
};

// Runs one term's programme over the frames and hands `visit` the last column's cell of every row
// t = 1 ... T.
template <class Visit>
void runProgramme(CtcDPAlgorithm::Frames logProbs, std::span<const int64_t> keywordTokens, Visit&& visit) {
  Programme programme(keywordTokens);
  for (std::size_t t = 1; t <= logProbs.size(); ++t) {
    programme.step(logProbs[t - 1], static_cast<int64_t>(t - 1));
    visit(t, programme.last());
  }
}

// The best of rows t = from ... T, the first row reaching it (replaced only on a strictly higher
// score); row 0's cell (unreachable, frames 0) when none rises above the unreachable score.
struct Best {
  Cell cell;
  void offer(float score, const Cell& at) {
    if (score > cell.dp) cell = {score, at.backtrack, at.lastMatch};
  }
};

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(Frames logProbs, std::span<const int64_t> keywordTokens) {
  Programme programme(keywordTokens);
  const std::size_t rows = logProbs.size() + 1;
  const std::size_t columns = programme.width();
  Tables tables{{rows, columns, {}}, {rows, columns, {}}, {rows, columns, {}}};
  tables.dp.cells.reserve(rows * columns);
  tables.backtrack.cells.reserve(rows * columns);
  tables.lastMatch.cells.reserve(rows * columns);
  const auto record = [&] {
    for (std::size_t j = 0; j < columns; ++j) {
      const Cell& cell = programme.row()[j];
      tables.dp.cells.push_back(cell.dp);
      tables.backtrack.cells.push_back(cell.backtrack);
      tables.lastMatch.cells.push_back(cell.lastMatch);
    }
  };
  record();
  for (std::size_t t = 1; t < rows; ++t) {
    programme.step(logProbs[t - 1], static_cast<int64_t>(t - 1));
    record();
  }
  return tables;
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

  void offer(std::size_t t, const Cell& cell) {
    if (t < n_) return;
    const float current = cell.dp / norm_;
    if (pending_) {
      judge(current);
      previous_ = pending_->score;
    }
    pending_ = CtcDPAlgorithm::Spot{current, cell.backtrack, cell.lastMatch};
    best_.offer(current, cell);
  }

  std::vector<CtcDPAlgorithm::Spot> finish(bool mergeOverlap) {
    judge(kUnreachable);
    const Cell& best = best_.cell;
    if (spots_.empty() && best.dp >= minScore_) spots_.push_back({best.dp, best.backtrack, best.lastMatch});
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
      scans[a].offer(t, programmes[a].last());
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
               [&](std::size_t t, const Cell& cell) {
                 if (t >= static_cast<std::size_t>(n)) best.offer(cell.dp, cell);
               });
  const int64_t count = nonWildcardCount(keywordTokens);
  const Cell& found = best.cell;
  const float score = count >= 1 ? found.dp / static_cast<float>(count) : found.dp;
  return {score, lo + found.backtrack, lo + found.lastMatch};
}

}  // namespace corvane
