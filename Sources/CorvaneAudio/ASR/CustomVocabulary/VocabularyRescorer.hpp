#pragma once
// What the recognizer asks of vocabulary boosting: a CTC keyword spotter over the audio and a
// rescorer that may replace recognised words with vocabulary terms. The boosting engine provides
// the implementations through VocabularyBoostingEngine.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

namespace corvane {

enum class CtcModelVariant { ctc110m, ctc06b };

// The CTC model pair of a variant. The recognizer reads only the vocabulary size and the variant;
// the engine keeps the loaded models behind `handle`.
struct CtcModels {
  std::map<int64_t, std::string> vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;
  std::shared_ptr<const void> handle;
};

// Settings of the keyword spotter the recognizer builds.
struct CtcKeywordSpotterSettings {
  int64_t blankId = 0;
  int64_t sampleRate = 16000;
  int64_t maxModelSamples = 240000;
  int64_t chunkOverlapSamples = 32000;
  bool debugMode = false;
  float temperature = 1.0f;
  float blankBias = 0.0f;
};

class CtcKeywordSpotter {
 public:
  struct KeywordDetection {
    std::string term;
    double startTime = 0;
    double endTime = 0;
    float score = 0;
  };
  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    std::vector<std::vector<float>> logProbs;  // per CTC frame
    double frameDuration = 0;                  // seconds per CTC frame
    int64_t totalFrames = 0;
  };

  virtual ~CtcKeywordSpotter() = default;
  virtual SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                      const CustomVocabularyContext& customVocabulary,
                                                      std::optional<float> minScore) = 0;
};

class VocabularyRescorer {
 public:
  struct Config {
    bool useAdaptiveThresholds = true;
    int64_t referenceTokenCount = 3;
    static Config defaultConfig() { return {}; }
  };
  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
  };
  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
  };
  struct Arguments {
    std::string transcript;
    std::vector<TokenTiming> tokenTimings;
    std::vector<std::vector<float>> logProbs;
    double frameDuration = 0;
    float cbw = 0;
    double marginSeconds = 0;
    float minSimilarity = 0;
  };

  virtual ~VocabularyRescorer() = default;
  virtual bool useBKTree() const = 0;
  virtual RescoreOutput rescoreWithConstrainedCTCWordCentric(const Arguments& arguments) const = 0;
  virtual RescoreOutput rescoreWithConstrainedCTCTermCentric(const Arguments& arguments) const = 0;
};

// Makes the spotter and the rescorer for a vocabulary; the boosting engine implements it.
class VocabularyBoostingEngine {
 public:
  virtual ~VocabularyBoostingEngine() = default;
  virtual std::shared_ptr<CtcKeywordSpotter> makeSpotter(const CtcModels& models,
                                                         const CtcKeywordSpotterSettings& settings) = 0;
  // <data home>/CorvaneAudio/Models/<folder of the variant>; never fails.
  virtual std::filesystem::path defaultCacheDirectory(CtcModelVariant variant) = 0;
  // Loads the CTC tokenizer from `ctcModelDirectory` (or its own default place); throws its error.
  virtual std::shared_ptr<VocabularyRescorer> createRescorer(std::shared_ptr<CtcKeywordSpotter> spotter,
                                                             const CustomVocabularyContext& vocabulary,
                                                             const VocabularyRescorer::Config& config,
                                                             const std::optional<std::filesystem::path>& ctcModelDirectory) = 0;
};

}  // namespace corvane
