#pragma once
// Removes the tokens at the start of a streaming chunk that repeat the end of the previous ones.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

// Token ids that mark a chunk boundary in the version-3 vocabulary.
inline constexpr int64_t kBoundaryTokenIds[] = {7883, 7952, 7948};
bool isBoundaryToken(int64_t tokenId);

struct DedupResult {
  std::vector<int64_t> deduped;
  int64_t removedCount = 0;
};

// Compares at most the last 15 previous tokens with at most `maxOverlap` current tokens, trying at
// most `boundarySearchFrames` start positions in the current chunk. `debug` receives the log line.
DedupResult removeDuplicateTokenSequence(const std::vector<int64_t>& previous, std::vector<int64_t> current,
                                         int64_t maxOverlap, int64_t boundarySearchFrames,
                                         const std::function<void(const std::string&)>& debug = {});

}  // namespace corvane
