#pragma once
// Decoding parameters of the token-and-duration transducer.

#include <cstdint>
#include <vector>

namespace corvane {

struct TdtConfig {
  // Carried for callers; the decoder leaves per-token durations empty.
  bool includeTokenDuration = true;
  // Emissions allowed at one encoder frame, and attempts of the end-of-window pass.
  int64_t maxSymbolsPerStep = 10;
  // Frames to advance per duration-bin index the joint model returns.
  std::vector<int64_t> durationBins = {0, 1, 2, 3, 4};
  // Blank token id: 8192 for version-3 vocabularies, 1024 for version 2.
  int64_t blankId = 8192;
  // Start positions the streaming duplicate removal tries at most; the decoder ignores it.
  int64_t boundarySearchFrames = 20;
  // Tokens one decoding call emits at most in its main pass.
  int64_t maxTokensPerChunk = 150;
  // Blanks in a row that end the end-of-window pass of a last window.
  int64_t consecutiveBlankLimit = 5;

  static const TdtConfig& defaultConfig() {
    static const TdtConfig value{};
    return value;
  }
};

}  // namespace corvane
