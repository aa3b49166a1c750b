#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Aliases = std::optional<std::vector<std::string>>;
using Warnings = std::vector<std::string>;

const std::string kControl = "contains control characters";
const std::string kDiacritics = "contains diacritics - consider adding ASCII alias";
const std::string kNumbers = "contains numbers";
const std::string kUnusual = "contains unusual characters";

TEST(CustomVocabulary, SanitisesTermsAndNamesWhatItFound) {
  struct Case {
    std::string input;
    std::string sanitized;
    Warnings warnings;
  };
  const Case cases[] = {
      {"\t\t", "", {kControl}},
      {"A4 paper", "A4 paper", {kNumbers, kUnusual}},
      {"Zo\u200Dey", "Zo\u200Dey", {kControl, kUnusual}},             // a joiner is no white space: it stays
      {"a\tb\u00A0c d", "abc d", {kControl}},                          // tab and no-break space go, the space stays
      {"\u0007bell", "\u0007bell", {kControl, kUnusual}},
      {"Caf\u00E9", "Caf\u00E9", {kDiacritics}},
      {"Cafe\u0301", "Cafe\u0301", {kDiacritics}},
      {"  spaced  ", "  spaced  ", {}},                                // never trimmed
      {"O'Neil-Smith", "O'Neil-Smith", {}},
      {"C#", "C#", {kUnusual}},
      {"\u4E2D\u6587", "\u4E2D\u6587", {}},
      {"Ol\u00E9 2\tx", "Ol\u00E9 2x", {kControl, kDiacritics, kNumbers, kUnusual}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto [sanitized, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(c.input);
    EXPECT_EQ(sanitized, c.sanitized);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(CustomVocabulary, ReadsThePlainTextForm) {
  struct Term {
    std::string text;
    Aliases aliases = std::nullopt;
    bool operator==(const Term&) const = default;
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<Term> terms;
  };
  const Case cases[] = {
      {"aliases", "  Verbatrix : Verba Trix, , Verbatricks  \n", {{"Verbatrix", std::vector<std::string>{"Verba Trix", "Verbatricks"}}}},
      {"comments", "# comment\n   # indented\nC#\nsay #1", {{"C#", std::nullopt}, {"say #1", std::nullopt}}},
      {"colons", ":orphan alias\nterm:\na: b: c", {{"term", std::nullopt}, {"a", std::vector<std::string>{"b: c"}}}},
      {"newlines", "one\r\ntwo\rthree\u2028four\u0085five\u2029six\vseven\fend\n\n", {{"one"}, {"two"}, {"three"}, {"four"}, {"five"}, {"six"}, {"seven"}, {"end"}}},
      {"blank aliases", "x: ,\t,  \nblank:\t\n\t\t\n", {{"x", std::nullopt}, {"blank", std::nullopt}}},
      {"tab inside", "\tin\tside\t", {{"inside", std::nullopt}}},
      {"byte-order mark", "\xEF\xBB\xBF" "first\nsecond", {{"first"}, {"second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CustomVocabularyContext vocabulary = CustomVocabularyContext::fromSimpleFormat(c.text);
    std::vector<Term> got;
    for (const auto& t : vocabulary.terms) {
      got.push_back({t.text, t.aliases});
      EXPECT_EQ(t.weight, 10.0f);
      EXPECT_FALSE(t.tokenIds);
      EXPECT_FALSE(t.ctcTokenIds);
    }
    EXPECT_EQ(got, c.terms);
    EXPECT_EQ(vocabulary.minTermLength, 3);
    EXPECT_EQ(vocabulary.minSimilarity, 0.52f);
  }
}

TEST(CustomVocabulary, JsonDefaultsAndTermCleanUp) {
  const CustomVocabularyContext defaults = CustomVocabularyContext::fromJson(R"({"terms": []})");
  EXPECT_EQ(defaults.alpha, 0.5f);
  EXPECT_EQ(defaults.minCtcScore, -12.0f);
  EXPECT_EQ(defaults.minSimilarity, 0.52f);
  EXPECT_EQ(defaults.minCombinedConfidence, 0.54f);
  EXPECT_EQ(defaults.minTermLength, 3);

  const CustomVocabularyContext v = CustomVocabularyContext::fromJson(R"({
    "alpha": null, "minTermLength": 0, "minSimilarity": 0.7, "unknown": {"x": 1},
    "terms": [
      {"text": " Caf\u00e9 ", "weight": 2, "aliases": ["\t", "Cafe", "Ca\tfe"], "tokenIds": [1, 2.0], "ctcTokenIds": null},
      {"text": "  ", "aliases": ["\t\t"]},
      {"text": "\u00C9COLE", "ctcTokenIds": [7]}
    ]})");
  EXPECT_EQ(v.alpha, 0.5f);
  EXPECT_EQ(v.minTermLength, 0);
  EXPECT_EQ(v.minSimilarity, 0.7f);
  ASSERT_EQ(v.terms.size(), 3u);
  EXPECT_EQ(v.terms[0], CustomVocabularyTerm(" Caf\u00e9 ", 2.0f, std::vector<std::string>{"Cafe", "Cafe"},
                                              std::vector<int64_t>{1, 2}));
  EXPECT_EQ(v.terms[1].text, "  ");
  EXPECT_FALSE(v.terms[1].aliases);  // every alias cleaned away: absent, not empty
  EXPECT_EQ(v.terms[2].textLowercased, "\u00E9cole");
}

TEST(CustomVocabulary, JsonOfTheWrongShapeIsAnError) {
  const char* documents[] = {
      "not json",
      "[]",
      R"({"alpha": 0.5})",
      R"({"terms": null})",
      R"({"terms": {}})",
      R"({"terms": [{"weight": 1}]})",
      R"({"terms": [{"text": 5}]})",
      R"({"terms": ["plain"]})",
      R"({"terms": [{"text": "abc", "weight": "high"}]})",
      R"({"terms": [{"text": "abc", "weight": 1e40}]})",
      R"({"terms": [{"text": "abc", "aliases": "one"}]})",
      R"({"terms": [{"text": "abc", "tokenIds": [1.5]}]})",
      R"({"terms": [{"text": "abc", "tokenIds": [99999999999999999999]}]})",
      R"({"terms": [], "minTermLength": 2.5})",
      R"({"terms": [], "minSimilarity": true})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    try {
      CustomVocabularyContext::fromJson(document);
      ADD_FAILURE() << "accepted";
    } catch (const CustomVocabularyError& e) {
      EXPECT_EQ(e.kind(), CustomVocabularyError::Kind::decodingFailed);
    }
  }
}

TEST(CustomVocabulary, ConfigRoundTripsThroughJson) {
  CustomVocabularyConfig config;
  config.alpha = 0.25f;
  config.minSimilarity = 0.52f;
  config.minTermLength = 2;
  config.terms.emplace_back("Verbatrix", 1.5f, std::vector<std::string>{"verba trix"}, std::vector<int64_t>{4, 5},
                            std::vector<int64_t>{-1, 9});
  config.terms.emplace_back("plain");
  const std::string json = config.toJson();
  EXPECT_EQ(json.find("textLowercased"), std::string::npos);
  EXPECT_NE(json.find("\"minSimilarity\":0.52"), std::string::npos) << json;
  EXPECT_EQ(CustomVocabularyConfig::fromJson(json), config);
}

TEST(CustomVocabulary, LoadLogsEachTermsWarningsAndDropsEmptyTerms) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "vocabulary.json";
  std::ofstream(file) << R"({"terms": [{"text": "\t\t"}, {"text": "Zo\u00eb"}, {"text": "plain", "aliases": ["A4"]}]})";
  CustomVocabularyContext v;
  const std::string log = testsupport::captureStderr([&] { v = CustomVocabularyContext::load(file); });
  ASSERT_EQ(v.terms.size(), 2u);
  const auto at = [&](const std::string& line) { return log.find(line); };
  const auto control = at("Term '\t\t': contains control characters\n");
  const auto empty = at("Term '\t\t' is empty after sanitization, skipping\n");
  EXPECT_NE(control, std::string::npos) << log;
  EXPECT_NE(empty, std::string::npos) << log;
  EXPECT_LT(control, empty);
  EXPECT_NE(at("Term 'Zo\u00eb': contains diacritics - consider adding ASCII alias\n"), std::string::npos) << log;
  EXPECT_EQ(at("A4"), std::string::npos) << "aliases are not reported";
}

TEST(CustomVocabulary, FilesThatCannotBeReadAreErrors) {
  testsupport::TempDir dir;
  const auto expectReadFailure = [](const std::function<void()>& load) {
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const CustomVocabularyError& e) {
      EXPECT_EQ(e.kind(), CustomVocabularyError::Kind::readFailed);
    }
  };
  expectReadFailure([&] { CustomVocabularyContext::load(dir.path() / "missing.json"); });
  expectReadFailure([&] { CustomVocabularyContext::loadFromSimpleFormat(dir.path()); });
  const fs::path latin1 = dir.path() / "latin1.txt";
  std::ofstream(latin1) << "caf\xE9\n";
  expectReadFailure([&] { CustomVocabularyContext::loadFromSimpleFormat(latin1); });
  const fs::path huge = dir.path() / "huge.txt";
  {
    std::ofstream out(huge);
    const std::string line(1023, 'a');
    for (int i = 0; i < 16 * 1024 + 1; ++i) out << line << '\n';
  }
  expectReadFailure([&] { CustomVocabularyContext::loadFromSimpleFormat(huge); });

  const fs::path good = dir.path() / "good.txt";
  std::ofstream(good) << "caf\xC3\xA9\n";
  EXPECT_EQ(CustomVocabularyContext::loadFromSimpleFormat(good).terms.at(0).text, "caf\u00E9");
}

TEST(CustomVocabulary, RescorerSizesByTermCount) {
  using Size = ContextBiasingConstants::VocabSizeConfig;
  EXPECT_EQ(ContextBiasingConstants::rescorerConfig(-1), (Size{0.5f, 3.0f}));
  EXPECT_EQ(ContextBiasingConstants::rescorerConfig(0), (Size{0.5f, 3.0f}));
  EXPECT_EQ(ContextBiasingConstants::rescorerConfig(10), (Size{0.5f, 3.0f}));
  EXPECT_EQ(ContextBiasingConstants::rescorerConfig(11), (Size{0.6f, 2.5f}));
}

}  // namespace
}  // namespace corvane
