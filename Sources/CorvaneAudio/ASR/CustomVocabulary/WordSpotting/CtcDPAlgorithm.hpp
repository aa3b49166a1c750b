#pragma once
// Aligns a term's CTC token ids against per-frame CTC log-probabilities and scores how well the
// audio holds the term. Each token takes one frame and adds that frame's log-probability of the
// token; any frame may be skipped at no cost; the wildcard id -1 takes one or more frames for
// free. Scores are 32-bit floats; unreachable alignments sit at -3.4028235e38 (not -inf).
//
// logProbs: T frames in time order, each indexed by token id (rows need not be equally long; an
// id at or beyond a row's length, or below -1, never matches there). Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

struct CtcDPAlgorithm {
  CtcDPAlgorithm() = delete;

  using Frames = std::span<const std::vector<float>>;

  // A found alignment: its score and the frame of its last matched token, as [startFrame,
  // endFrame) one frame long. The programme keeps no pointer back to the term's first token.
  struct Spot {
    float score = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    bool operator==(const Spot&) const = default;
  };

  // (T + 1) x (N + 1) cells, row-major: row t stands for frame t - 1 (row 0 for the moment before
  // the first frame), column j for the state in which the first j tokens are matched.
  template <class Value>
  struct Table {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<Value> cells;
    Value operator()(std::size_t t, std::size_t j) const { return cells[t * columns + j]; }
    std::vector<Value> column(std::size_t j) const {
      std::vector<Value> out;
      for (std::size_t t = 0; t < rows; ++t) out.push_back((*this)(t, j));
      return out;
    }
  };

  // The whole programme. dp: the best score of matching the first j tokens within frames
  // 0 ... t-1 (unreachable cells hold -3.4028235e38). backtrack: the frame in which that
  // alignment matches token j (for a wildcard, the latest frame it enters the wildcard in);
  // lastMatch: that frame plus one.
  struct Tables {
    Table<float> dp;
    Table<int64_t> backtrack;
    Table<int64_t> lastMatch;
  };

  // O(T x N) memory. The spotting operations below run the same programme keeping two rows,
  // since they read only the last column.
  static Tables fillDPTable(Frames logProbs, std::span<const int64_t> keywordTokens);
  static int64_t nonWildcardCount(std::span<const int64_t> keywordTokens);

  // Scores normalised by the number of non-wildcard tokens (1 when there is none), at least
  // `minScore`. Since the last column never decreases, at most one spot: the best at the end.
  static std::vector<Spot> ctcWordSpotMultiple(Frames logProbs, std::span<const int64_t> keywordTokens,
                                               float minScore, bool mergeOverlap);
  // The same for many terms in one walk over the frames (each row read once for all of them):
  // element i is what the call above gives for terms[i] and minScores[i].
  static std::vector<std::vector<Spot>> ctcWordSpotMultiple(Frames logProbs,
                                                            std::span<const std::span<const int64_t>> terms,
                                                            std::span<const float> minScores, bool mergeOverlap);
  // The best alignment within frames [searchStartFrame, searchEndFrame), clamped to the matrix,
  // with frames numbered as in the full matrix. An empty range, or one with fewer frames than
  // tokens, gives (-inf, lo, lo).
  static Spot ctcWordSpotConstrained(Frames logProbs, std::span<const int64_t> keywordTokens,
                                     int64_t searchStartFrame, int64_t searchEndFrame);
};

}  // namespace corvane
