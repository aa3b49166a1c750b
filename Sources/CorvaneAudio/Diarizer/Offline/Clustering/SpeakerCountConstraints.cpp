#include "CorvaneAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <string>

#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

namespace corvane {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings,
                                                         std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
  const DiarizerLog logger("SpeakerCountConstraints");
  int64_t lo = numSpeakers ? *numSpeakers : (minSpeakers ? *minSpeakers : 1);
  int64_t hi = numSpeakers ? *numSpeakers : (maxSpeakers ? *maxSpeakers : numEmbeddings);
  auto clamp = [&](int64_t v) {
    if (v > numEmbeddings) v = numEmbeddings;
    return v < 1 ? int64_t{1} : v;
  };
  lo = clamp(lo);
  hi = clamp(hi);
  if (lo > hi) {
    logger.warning("minSpeakers (" + std::to_string(lo) + ") > maxSpeakers (" + std::to_string(hi) +
                   "); clamping minSpeakers to " + std::to_string(hi));
    lo = hi;
  }
  SpeakerCountConstraints out;
  out.minSpeakers = lo;
  out.maxSpeakers = hi;
  if (lo == hi) out.numSpeakers = lo;
  logger.debug("Resolved constraints: numSpeakers=" +
               (out.numSpeakers ? std::to_string(*out.numSpeakers) : std::string("nil")) +
               ", min=" + std::to_string(lo) + ", max=" + std::to_string(hi));
  return out;
}

}  // namespace corvane
