#include "CorvaneAudio/Shared/SortformerConfig.hpp"

#include <algorithm>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"

namespace corvane {

SortformerConfig SortformerConfig::make(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                        std::int64_t chunkRightContext, std::int64_t fifoLen, std::int64_t spkcacheLen,
                                        std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                        std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                        float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                        float minPosScoresRate, bool debugMode) {
  SortformerConfig c;
  c.chunkLen = std::max<std::int64_t>(chunkLen, 1);
  c.chunkLeftContext = chunkLeftContext;
  c.chunkRightContext = chunkRightContext;
  c.fifoLen = fifoLen;
  c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers);
  c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(fifoLen + c.chunkLen, spkcacheUpdatePeriod));
  c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
  c.debugMode = debugMode;
  c.silenceThreshold = silenceThreshold;
  c.predScoreThreshold = predScoreThreshold;
  c.scoresBoostLatest = scoresBoostLatest;
  c.strongBoostRate = strongBoostRate;
  c.weakBoostRate = weakBoostRate;
  c.minPosScoresRate = minPosScoresRate;
  return c;
}

SortformerConfig SortformerConfig::default_() {
  return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::default_);
}

SortformerConfig SortformerConfig::nvidiaLowLatency() {
  return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::nvidiaLowLatency);
}

SortformerConfig SortformerConfig::nvidiaHighLatency() {
  return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::nvidiaHighLatency);
}

}  // namespace corvane
