#pragma once
// Aligns a term's CTC token ids against per-frame CTC log-probabilities and scores how well the
// audio holds the term. Each token takes one frame and adds that frame's log-probability of the
// token; any frame may be skipped at no cost; the wildcard id -1 takes one or more frames for
// free. Scores are 32-bit floats; unreachable alignments sit at -3.4028235e38 (not -inf).
//
// logProbs: T frames in time order, each indexed by token id (rows need not be equally long; an
// id at or beyond a row's length, or below -1, never matches there). Pure functions, any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

struct CtcDPAlgorithm {
  CtcDPAlgorithm() = delete;

  using Frames = std::span<const std::vector<float>>;

  // A found alignment: its score, the frame of its first matched token and one past the frame
  // of its last, so [startFrame, endFrame) covers the whole term.
  struct Spot {
    float score = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    bool operator==(const Spot&) const = default;
  };

  // The last column of the programme: for t = 0 ... T, the best score of matching every token
  // within frames 0 ... t-1 and where that alignment's first and last tokens fall. Only two rows
  // of the full table are kept, so memory is O(T + N) however long the term.
  struct FinalColumn {
    std::vector<float> score;
    std::vector<int64_t> firstFrame;  // frame of the first token
    std::vector<int64_t> lastMatch;   // frame of the last token, plus one
  };

  // Requires T >= 1 and N >= 1.
  static FinalColumn fillDPTable(Frames logProbs, std::span<const int64_t> keywordTokens);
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
