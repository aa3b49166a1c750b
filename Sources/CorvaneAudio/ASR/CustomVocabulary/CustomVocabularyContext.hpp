#pragma once
// The user vocabulary that boosting spots and rescores towards, and the constants the recognizer
// reads to size the rescoring by vocabulary size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<int64_t>> tokenIds;
  std::optional<std::vector<int64_t>> ctcTokenIds;
  std::string textLowercased;  // computed from text by whoever makes the term
};

struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = 0.5f;
  float minCtcScore = -12.0f;
  float minSimilarity = 0.52f;
  float minCombinedConfidence = 0.54f;
  int64_t minTermLength = 3;
};

struct ContextBiasingConstants {
  ContextBiasingConstants() = delete;

  static constexpr int64_t largeVocabThreshold = 10;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultCbw = 3.0f;
  static constexpr double defaultMarginSeconds = 0.5;

  struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;
    bool operator==(const VocabSizeConfig&) const = default;
  };

  // More than 10 terms: stricter similarity and a lighter biasing weight.
  static VocabSizeConfig rescorerConfig(int64_t vocabSize) {
    return vocabSize > 10 ? VocabSizeConfig{0.6f, 2.5f} : VocabSizeConfig{0.5f, 3.0f};
  }
};

}  // namespace corvane
