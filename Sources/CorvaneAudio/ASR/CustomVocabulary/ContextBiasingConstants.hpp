#pragma once
// The named constants of vocabulary boosting, and the rescoring sizes the recognizers choose by
// vocabulary size.

#include <cstdint>

namespace corvane {

struct ContextBiasingConstants {
  ContextBiasingConstants() = delete;

  static constexpr int64_t wildcardTokenId = -1;  // matches any token in CTC word spotting
  static constexpr int64_t defaultBlankId = 1024;
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  static constexpr float ctcTemperature = 1.0f;
  static constexpr float blankBias = 0.0f;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  static constexpr float stopwordSpanSimilarity = 0.85f;
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  static constexpr double defaultMarginSeconds = 0.5;
  static constexpr int64_t largeVocabThreshold = 10;
  static constexpr int64_t baselineTokenCountForThreshold = 3;
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  static constexpr int64_t defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  static constexpr int64_t shortWordMaxLength = 4;
  static constexpr bool useBkTree = false;
  static constexpr int64_t bkTreeMaxDistance = 3;

  struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;  // context-biasing weight
    bool operator==(const VocabSizeConfig&) const = default;
  };

  // More than 10 terms: stricter similarity and a lighter biasing weight.
  static VocabSizeConfig rescorerConfig(int64_t vocabSize) {
    return vocabSize > 10 ? VocabSizeConfig{0.6f, 2.5f} : VocabSizeConfig{0.5f, 3.0f};
  }
};

}  // namespace corvane
