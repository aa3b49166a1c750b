#pragma once
// Turns decoded token ids, frame timestamps and confidences into an ASRResult: text from the
// vocabulary (U+2581 marks a word start and becomes a space), per-token timings and a confidence.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {

using TokenVocabulary = std::unordered_map<int64_t, std::string>;

// Called with the one warning line result assembly may write.
using AssemblyWarning = std::function<void(const std::string&)>;

// Every U+2581 replaced by one space.
std::string replaceWordMarkers(const std::string& piece);

// Text of the known, non-empty pieces, and the supplied timings re-labelled with those pieces.
std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
    const TokenVocabulary& vocabulary, const std::vector<int64_t>& tokenIds, const std::vector<TokenTiming>& timings);

// Timings from encoder-frame indices: a token without a duration lasts until the next starts, at
// least 0.08 s, and, when longestTokenFrames is positive, at most that many frames: the decoder
// never stays on one token longer, so a turn's last word does not stretch over the silence after
// it into the next speaker's turn.
std::vector<TokenTiming> createTokenTimings(const TokenVocabulary& vocabulary, const std::vector<int64_t>& tokenIds,
                                            const std::vector<int64_t>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int64_t>& tokenDurations, int64_t longestTokenFrames);

float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AssemblyWarning& warn = {});

struct TranscriptionInput {
  std::vector<int64_t> tokenIds;
  std::vector<int64_t> timestamps;  // encoder frames
  std::vector<float> confidences;
  std::vector<int64_t> tokenDurations;
  int64_t audioSampleCount = 0;     // only the count of the audio matters
  double processingTime = 0;
  std::vector<TokenTiming> tokenTimings;
  int64_t longestTokenFrames = 0;  // the decoder's longest duration; 0: no bound
};

ASRResult processTranscriptionResult(const TokenVocabulary& vocabulary, int64_t sampleRate,
                                     const TranscriptionInput& input, const AssemblyWarning& warn = {});

}  // namespace corvane
