#pragma once
// Resolved speaker-count bounds of one diarization.

#include <cstdint>
#include <optional>

namespace corvane {

struct SpeakerCountConstraints {
  std::optional<int64_t> numSpeakers;  // present only when min == max
  int64_t minSpeakers = 1;
  int64_t maxSpeakers = 1;

  // Turns the caller's wishes into bounds within [1, numEmbeddings]; never fails.
  static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                         std::optional<int64_t> minSpeakers,
                                         std::optional<int64_t> maxSpeakers);
  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace corvane
