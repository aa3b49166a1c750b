#pragma once
// Geometry of overlapping chunks for long audio, and the merge of neighbouring chunks' tokens at
// their overlap, so that a word spoken across a boundary appears once.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane {

// One decoded token: id, global encoder-frame index and confidence.
struct ChunkToken {
  int64_t token = 0;
  int64_t timestamp = 0;
  float confidence = 0;
  bool operator==(const ChunkToken&) const = default;
};

// Chunk lengths in samples, all multiples of one encoder frame (1280 samples).
struct ChunkGeometry {
  int64_t chunkSamples = 0;    // L: at most one window minus a mel hop and the left context
  int64_t overlapSamples = 0;
  int64_t strideSamples = 0;   // S = L - overlap
  int64_t contextSamples = 0;  // left context of every chunk after the first

  static ChunkGeometry make(int64_t sampleRate, double overlapSeconds, int64_t melContextSamples);

  struct Chunk {
    int64_t start = 0;      // s_k
    int64_t end = 0;        // e_k (exclusive)
    int64_t context = 0;    // c_k
    bool isLast = false;
  };
  Chunk chunk(int64_t index, int64_t totalSamples) const;
};

class ChunkMerger {
 public:
  ChunkMerger(int64_t sampleRate, double overlapSeconds)
      : frameDuration_(1280.0 / static_cast<double>(sampleRate)), overlapSeconds_(overlapSeconds) {}

  std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right) const;

  struct IndexedToken {
    int64_t index = 0;
    ChunkToken token;
    double start = 0;
    double end = 0;
  };
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

  static std::vector<ChunkToken> mergeByMidpoint(const std::vector<ChunkToken>& left,
                                                 const std::vector<ChunkToken>& right, double leftEndTime,
                                                 double rightStartTime, double frameDuration);
  static Pairs findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                       const std::vector<IndexedToken>& overlapRight, double tolerance);
  static Pairs findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                 const std::vector<IndexedToken>& overlapRight, double tolerance);
  static std::vector<ChunkToken> mergeUsingMatches(const Pairs& matches, const std::vector<IndexedToken>& overlapLeft,
                                                   const std::vector<IndexedToken>& overlapRight,
                                                   const std::vector<ChunkToken>& left,
                                                   const std::vector<ChunkToken>& right);

  // Merges `right` into `left` in place, as left = mergeChunks(left, right) would. Tokens of left
  // before `from` must not belong to the overlap zone (their end at most the right chunk's start
  // minus the overlap); they are neither read nor moved, so a merge costs the size of the zone, not
  // of the whole transcript.
  void mergeInto(std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right, std::size_t from) const;

  double frameDuration() const { return frameDuration_; }
  double overlapSeconds() const { return overlapSeconds_; }

 private:
  // Appends the splice of mergeUsingMatches from the first matched left token on.
  static void appendSplice(std::vector<ChunkToken>& out, const Pairs& matches,
                           const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
                           const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right);

  double frameDuration_;
  double overlapSeconds_;
};

// The transcript of a chunked transcription, merged chunk by chunk as the chunks arrive. The
// result equals merging every chunk's list into the first in order with mergeChunks, in time
// linear in the number of tokens: a merge reads only the tokens that can still meet the next
// chunk's overlap zone, and the tokens before them stay where they are.
class ChunkTranscript {
 public:
  ChunkTranscript(int64_t sampleRate, double overlapSeconds) : merger_(sampleRate, overlapSeconds) {}

  void append(const std::vector<ChunkToken>& chunk);
  const std::vector<ChunkToken>& tokens() const { return merged_; }
  std::vector<ChunkToken> take() { return std::move(merged_); }

 private:
  ChunkMerger merger_;
  std::vector<ChunkToken> merged_;
  bool started_ = false;
  std::size_t settled_ = 0;        // tokens before it end at or before settledUntil_
  double settledUntil_ = 0;        // seconds
};

}  // namespace corvane
