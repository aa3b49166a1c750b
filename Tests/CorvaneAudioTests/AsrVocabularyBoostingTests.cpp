#include <gtest/gtest.h>

#include "CorvaneAudio/ASR/AsrManager.hpp"

namespace corvane {
namespace {

struct Script {
  bool spotFails = false;
  bool noLogProbs = false;
  bool wordCentric = false;
  VocabularyRescorer::RescoreOutput output;
  std::vector<std::string> calls;
  CtcKeywordSpotterSettings settings;
  std::optional<VocabularyRescorer::Config> config;
};

class FakeSpotter : public CtcKeywordSpotter {
 public:
  explicit FakeSpotter(Script& s) : s_(s) {}
  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>&, const CustomVocabularyContext&,
                                              std::optional<float> minScore) override {
    EXPECT_FALSE(minScore);
    if (s_.spotFails) throw std::runtime_error("spotter down");
    SpotKeywordsResult r;
    if (!s_.noLogProbs) r.logProbs = {{-1.0f, -2.0f}};
    r.frameDuration = 0.04;
    return r;
  }

 private:
  Script& s_;
};

class FakeRescorer : public VocabularyRescorer {
 public:
  explicit FakeRescorer(Script& s) : s_(s) {}
  bool useBKTree() const override { return s_.wordCentric; }
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const Arguments& a) const override {
    s_.calls.push_back("word " + std::to_string(a.cbw) + " " + std::to_string(a.minSimilarity));
    return s_.output;
  }
  RescoreOutput rescoreWithConstrainedCTCTermCentric(const Arguments& a) const override {
    s_.calls.push_back("term " + std::to_string(a.cbw) + " " + std::to_string(a.minSimilarity));
    return s_.output;
  }

 private:
  Script& s_;
};

class FakeEngine : public VocabularyBoostingEngine {
 public:
  explicit FakeEngine(Script& s) : s_(s) {}
  std::shared_ptr<CtcKeywordSpotter> makeSpotter(const CtcModels&, const CtcKeywordSpotterSettings& settings) override {
    s_.settings = settings;
    return std::make_shared<FakeSpotter>(s_);
  }
  std::filesystem::path defaultCacheDirectory(CtcModelVariant) override { return "/nonexistent"; }
  std::shared_ptr<VocabularyRescorer> createRescorer(std::shared_ptr<CtcKeywordSpotter>, const CustomVocabularyContext&,
                                                     const VocabularyRescorer::Config& config,
                                                     const std::optional<std::filesystem::path>&) override {
    s_.config = config;
    return std::make_shared<FakeRescorer>(s_);
  }

 private:
  Script& s_;
};

CustomVocabularyContext vocabularyOf(size_t terms) {
  CustomVocabularyContext v;
  for (size_t i = 0; i < terms; ++i) {
    CustomVocabularyTerm term;
    term.text = "term" + std::to_string(i);
    v.terms.push_back(term);
  }
  return v;
}

TEST(AsrVocabularyBoosting, SizesTheRescoringAndAppliesItsReplacements) {
  Script script;
  AsrManager manager(ASRConfig::defaultConfig(), nullptr, std::make_shared<FakeEngine>(script));
  CtcModels ctc;
  for (int64_t i = 0; i < 1024; ++i) ctc.vocabulary[i] = "t";
  manager.configureVocabularyBoosting(vocabularyOf(10), ctc);
  EXPECT_EQ(manager.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));
  EXPECT_EQ(script.settings.blankId, 1024);
  ASSERT_TRUE(script.config);
  EXPECT_TRUE(script.config->useAdaptiveThresholds);
  EXPECT_EQ(script.config->referenceTokenCount, 3);
  manager.configureVocabularyBoosting(vocabularyOf(11), ctc);
  EXPECT_EQ(manager.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.6f, 2.5f}));

  const ASRResult result{"hello corvan", 0.9f, 2.0, 0.1, std::vector<TokenTiming>{{" hello", 1, 0, 0.5, 0.9f}},
                         std::nullopt, std::nullopt, std::nullopt};
  script.output = {"hello Corvane",
                   {{"corvan", -3, std::string("Corvane"), -1.0f, true, ""}, {"x", -3, std::string("Zed"), -4.0f, false, ""},
                    {"y", -3, std::nullopt, std::nullopt, false, ""}},
                   true};
  const ASRResult rescored = manager.applyVocabularyRescoring(result, std::vector<float>(16000));
  EXPECT_EQ(rescored.text, "hello Corvane");
  EXPECT_EQ(rescored.ctcDetectedTerms, (std::vector<std::string>{"Corvane", "Zed"}));
  EXPECT_EQ(rescored.ctcAppliedTerms, (std::vector<std::string>{"Corvane"}));
  EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"term 2.500000 0.600000"}));

  // Unmodified output, no log-probabilities, a failing spotter, or no timings: unchanged.
  script.output.wasModified = false;
  EXPECT_EQ(manager.applyVocabularyRescoring(result, {}), result);
  script.noLogProbs = true;
  EXPECT_EQ(manager.applyVocabularyRescoring(result, {}), result);
  script.noLogProbs = false;
  script.spotFails = true;
  EXPECT_EQ(manager.applyVocabularyRescoring(result, {}), result);
  EXPECT_EQ(script.calls.size(), 2u);

  manager.disableVocabularyBoosting();
  manager.disableVocabularyBoosting();
  EXPECT_FALSE(manager.vocabSizeConfig());
  script.spotFails = false;
  script.output.wasModified = true;
  EXPECT_EQ(manager.applyVocabularyRescoring(result, {}), result);

  AsrManager without;
  EXPECT_THROW(without.configureVocabularyBoosting(vocabularyOf(1), ctc), ASRError);
}

}  // namespace
}  // namespace corvane
