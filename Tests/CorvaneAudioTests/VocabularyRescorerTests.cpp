#include <gtest/gtest.h>

#include <random>

#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Tests/CorvaneAudioTests/CtcTestFiles.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

using Rescorer = VocabularyRescorer;
using ctc_test::kBlank;
using ctc_test::kPieceX;
using ctc_test::rowFavouring;

constexpr double kFrame = 0.08;

TokenTiming token(std::string text, double start, double end) { return {std::move(text), 0, start, end, 0.9f}; }

TEST(VocabularyRescorer, GroupsTokensIntoWords) {
  using W = Rescorer::WordTiming;
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<W> words;
  };
  const Case cases[] = {
      {"pieces", {token("\u2581Hel", 0, 1), token("lo", 1, 2), token("\u2581world", 2, 3)}, {{"Hello", 0, 2}, {"world", 2, 3}}},
      {"no boundary first", {token("lo", 0, 1), token(" w", 1, 2)}, {{"lo", 0, 1}, {"w", 1, 2}}},
      {"skipped", {token("<blank>", 0, 1), token("", 1, 2), token("<pad>", 2, 3), token("<unk>", 3, 4), token("x", 4, 5)},
       {{"<unk>x", 3, 5}}},
      {"lone marks", {token(" ", 0, 1), token("\u2581", 1, 2), token("a", 2, 3), token(" ", 3, 4)}, {{"a", 2, 3}}},
      {"spaces", {token(" a", 0, 1), token("\t", 1, 2), token(" b ", 2, 3)}, {{"a", 0, 2}, {"b", 2, 3}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rescorer::buildWordTimings(c.tokens), c.words);
  }
}

TEST(VocabularyRescorer, NormalisesAndComparesText) {
  const std::pair<const char*, const char*> normalised[] = {
      {"a.b", "ab"},
      {"  Hello,\t\tWorld \n", "hello world"},
      {"rock'n-roll", "rock'n-roll"},
      {"a . b", "a b"},
      {"x\r\ny", "x y"},
      {"\u00C9COLE\u00A02", "\u00E9cole2"},
      {"...", ""},
  };
  for (const auto& [text, expected] : normalised) EXPECT_EQ(Rescorer::normalizeForSimilarity(text), expected) << text;

  EXPECT_EQ(Rescorer::stringSimilarity("", ""), 1.0f);
  EXPECT_EQ(Rescorer::stringSimilarity("abc", ""), 0.0f);
  EXPECT_EQ(Rescorer::stringSimilarity("word", "ward"), 0.75f);
  EXPECT_EQ(Rescorer::stringSimilarity("WORD", "word"), 1.0f);

  const Rescorer::Config adaptive;
  for (int64_t tokens : {1, 2, 3}) EXPECT_EQ(adaptive.adaptiveCbw(3.0f, tokens), 3.0f);
  EXPECT_NEAR(adaptive.adaptiveCbw(3.0f, 6), 3.9f, 1e-6);
  EXPECT_NEAR(adaptive.adaptiveCbw(3.0f, 12), 4.8f, 1e-6);
  EXPECT_EQ((Rescorer::Config{false, 3}).adaptiveCbw(3.0f, 12), 3.0f);

  EXPECT_EQ(Rescorer::stopwords().size(), 122u);
}

TEST(VocabularyRescorer, NormalisedFormsOfATerm) {
  Rescorer rescorer;
  rescorer.vocabulary.terms = {
      CustomVocabularyTerm("Verbatrix", std::nullopt, std::vector<std::string>{"verbatrix!", "Verba Trix"}),
      CustomVocabularyTerm("VERBATRIX", std::nullopt, std::vector<std::string>{"Verbatricks", "..."}),
      CustomVocabularyTerm("Other", std::nullopt, std::vector<std::string>{"other one"}),
  };
  using F = Rescorer::NormalizedForm;
  EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary.terms[0]),
            (std::vector<F>{{"verbatrix", 1}, {"verba trix", 2}, {"verbatricks", 1}}));
  EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary.terms[2]), (std::vector<F>{{"other", 1}, {"other one", 2}}));
  EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
            (std::unordered_set<std::string>{"verbatrix", "verba trix", "verbatricks", "other", "other one"}));
}

TEST(VocabularyRescorer, GuardRules) {
  const Rescorer rescorer;
  // A word of at most four characters, under 0.75 of the term's length, needs 0.8.
  EXPECT_EQ(rescorer.checkLengthRatioRules("abcd", "abcdef", 0.7f, 0.5f), 0.8f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("abcd", "abcdef", 0.7f, 0.9f), 0.9f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("abcde", "abcdefghij", 0.7f, 0.5f), 0.5f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("abc", "abcd", 0.7f, 0.5f), 0.5f);

  const std::vector<std::string> span{"meet", "the"};
  EXPECT_EQ(rescorer.checkStopwordRules("the", 1, {}, "thex", 0.5f), std::make_pair(true, 0.5f));
  EXPECT_EQ(rescorer.checkStopwordRules("theme", 1, {}, "thex", 0.5f), std::make_pair(false, 0.5f));
  EXPECT_EQ(rescorer.checkStopwordRules("meet", 2, span, "meetthe", 0.55f), std::make_pair(false, 0.85f));
  EXPECT_EQ(rescorer.checkStopwordRules("meet", 2, std::vector<std::string>{"meet", "theme"}, "x", 0.55f),
            std::make_pair(false, 0.55f));
}

// A rescorer over the fixture CTC tokenizer and vocabulary terms given by their text.
class RescorerWithTokenizer : public ::testing::Test {
 protected:
  void SetUp() override {
    ctc_test::writeTextFiles(dir_.path());
    rescorer_.ctcTokenizer = CtcTokenizer::load(dir_.path());
  }

  void setTerms(std::initializer_list<const char*> texts) {
    rescorer_.vocabulary.terms.clear();
    for (const char* text : texts) {
      CustomVocabularyTerm term(text);
      term.ctcTokenIds = rescorer_.ctcTokenizer->encode(text);
      rescorer_.vocabulary.terms.push_back(term);
    }
  }

  // Frames of 0.08 s: the blank, except where a class is placed.
  static std::vector<std::vector<float>> frames(int count, std::initializer_list<std::pair<int, int>> placed,
                                                double p = 0.999) {
    std::vector<std::vector<float>> m(static_cast<std::size_t>(count), rowFavouring(kBlank, p));
    for (const auto& [frame, id] : placed) m[static_cast<std::size_t>(frame)] = rowFavouring(id, p);
    return m;
  }

  Rescorer::RescoreOutput rescore(const std::vector<TokenTiming>& tokens, const std::vector<std::vector<float>>& m,
                                  std::string_view transcript = "as recognised") {
    Rescorer::Arguments arguments;
    arguments.transcript = transcript;
    arguments.tokenTimings = tokens;
    arguments.logProbs = m;
    arguments.frameDuration = kFrame;
    return rescorer_.ctcTokenRescore(arguments);
  }

  testsupport::TempDir dir_;
  Rescorer rescorer_;
};

TEST_F(RescorerWithTokenizer, ReplacesAWordTheAudioFitsAsATerm) {
  setTerms({"w17x"});
  const std::vector<TokenTiming> tokens{token(" W17", 1 * kFrame, 3 * kFrame), token(" w5", 6 * kFrame, 7 * kFrame)};
  const auto heard = frames(10, {{1, 17}, {2, kPieceX}, {6, 5}}, 0.9);
  const Rescorer::RescoreOutput out = rescore(tokens, heard);
  EXPECT_EQ(out.text, "W17x w5");  // the capital of the recognised word carries over
  EXPECT_TRUE(out.wasModified);
  ASSERT_EQ(out.replacements.size(), 1u);
  const Rescorer::RescoringResult& r = out.replacements[0];
  EXPECT_EQ(r.originalWord, "W17");
  EXPECT_EQ(r.replacementWord, "W17x");
  EXPECT_TRUE(r.shouldReplace);
  EXPECT_NEAR(r.originalScore, std::log(0.9), 1e-6);
  EXPECT_NEAR(*r.replacementScore, std::log(0.9) + 3.0, 1e-6);
  EXPECT_EQ(r.reason, "CTC-vs-CTC: 'w17x'=2.89 > 'W17'=-0.11");

  // The same through the word-centric pass, by BK-tree and by scanning the terms.
  rescorer_.useBKTree = true;
  EXPECT_EQ(rescore(tokens, heard).text, "W17x w5");
  rescorer_.bkTree = BKTree(rescorer_.vocabulary.terms);
  EXPECT_EQ(rescore(tokens, heard).text, "W17x w5");

  // Without the term's last piece in the audio the boost does not make up for it.
  rescorer_.useBKTree = false;
  const Rescorer::RescoreOutput kept = rescore(tokens, frames(10, {{1, 17}, {6, 5}}));
  EXPECT_FALSE(kept.wasModified);
  EXPECT_EQ(kept.text, "W17 w5");
}

TEST_F(RescorerWithTokenizer, EqualScoresKeepTheRecognisedWords) {
  setTerms({"w3x"});
  // Recognised "w3" scores -5; the term (-5 - 11) / 2 = -8, boosted by the weight.
  std::vector<std::vector<float>> m(4, std::vector<float>(ctc_test::kClasses, -50.0f));
  m[1][3] = -5.0f;
  m[2][kPieceX] = -11.0f;
  Rescorer::CTCMatchCandidate candidate{"w3", "w3x", {3, kPieceX}, 0.67f, 1, {0}, 1 * kFrame, 2 * kFrame};
  const Rescorer::CTCMatchResult equal = rescorer_.evaluateCTCMatch(candidate, m, kFrame, 3.0f, 0.5);
  EXPECT_FALSE(equal.shouldReplace);
  EXPECT_EQ(equal.originalScore, -5.0f);
  EXPECT_EQ(equal.boostedVocabScore, -5.0f);
  EXPECT_EQ(equal.reason, "CTC-vs-CTC: 'w3x'=-5.00 > 'w3'=-5.00");
  EXPECT_TRUE(rescorer_.evaluateCTCMatch(candidate, m, kFrame, 3.1f, 0.5).shouldReplace);

  // Capitals: only a lower-case term after an upper-case word changes.
  for (const auto& [original, term, expected] : {std::tuple{"W3", "w3x", "W3x"}, std::tuple{"w3", "w3x", "w3x"},
                                                 std::tuple{"W3", "W3x", "W3x"}, std::tuple{"\u00C9t\u00E9", "\u00E9t\u00E9x", "\u00C9t\u00E9x"},
                                                 std::tuple{"W3", "3x", "3x"}}) {
    candidate.originalPhrase = original;
    candidate.vocabTerm = term;
    EXPECT_EQ(rescorer_.evaluateCTCMatch(candidate, m, kFrame, 3.1f, 0.5).replacement, expected) << original;
  }

  // Without a tokenizer nothing is compared.
  rescorer_.ctcTokenizer.reset();
  const Rescorer::CTCMatchResult none = rescorer_.evaluateCTCMatch(candidate, m, kFrame, 30.0f, 0.5);
  EXPECT_FALSE(none.shouldReplace);
  EXPECT_EQ(none.reason, "No tokenizer available");
}

TEST_F(RescorerWithTokenizer, SearchesTheWordsWindowWidenedByTheMargin) {
  // Frames of 0.125 s: the word spans frames 10..20, the margin is 6 frames, the matrix 15
  // frames long, so frames 4..14 are searched.
  const double frame = 0.125;
  Rescorer::CTCMatchCandidate candidate{"w3", "w3x", {3, kPieceX}, 0.7f, 1, {0}, 10 * frame, 20 * frame};
  for (const auto& [where, found] : {std::pair{3, false}, std::pair{4, true}, std::pair{14, true}}) {
    std::vector<std::vector<float>> m(15, std::vector<float>(ctc_test::kClasses, -50.0f));
    m[static_cast<std::size_t>(where)][3] = -1.0f;
    const Rescorer::CTCMatchResult r = rescorer_.evaluateCTCMatch(candidate, m, frame, 3.0f, 6 * frame);
    EXPECT_EQ(r.originalScore == -1.0f, found) << where;
  }
}

TEST_F(RescorerWithTokenizer, MultiWordTermsAndTheirGuards) {
  setTerms({"w7 w8x", "w19x"});
  const std::vector<TokenTiming> tokens{token(" w7", 0 * kFrame, 1 * kFrame), token(" w8", 1 * kFrame, 3 * kFrame),
                                        token(" the", 4 * kFrame, 5 * kFrame), token(" w19", 6 * kFrame, 7 * kFrame)};
  const Rescorer::RescoreOutput out = rescore(tokens, frames(12, {{0, 7}, {1, 8}, {2, kPieceX}, {6, 19}, {7, kPieceX}}));
  EXPECT_EQ(out.text, "w7 w8x the w19x");
  ASSERT_EQ(out.replacements.size(), 2u);
  EXPECT_EQ(out.replacements[0].originalWord, "w19");  // single words are applied before spans
  EXPECT_EQ(out.replacements[1].originalWord, "w7 w8");  // "w7 w8 the" lost to the shorter span
  EXPECT_EQ(out.replacements[1].reason.rfind("CTC-vs-CTC (multi-word): 'w7 w8x'=", 0), 0u) << out.replacements[1].reason;

  // A phrase that already is another term's written form is left alone.
  const std::vector<TokenTiming> two(tokens.begin(), tokens.begin() + 2);
  const auto heard = frames(6, {{0, 7}, {1, 8}, {2, kPieceX}});
  EXPECT_EQ(rescore(two, heard).text, "w7 w8x");
  setTerms({"w7 w8x", "w7 w8"});
  EXPECT_FALSE(rescore(two, heard).wasModified);
}

TEST_F(RescorerWithTokenizer, NothingToRescore) {
  setTerms({"w17x"});
  const auto heard = frames(4, {});
  EXPECT_EQ(rescore({}, heard, "kept as is").text, "kept as is");
  EXPECT_EQ(rescore({token(" w17", 0, kFrame)}, {}, "kept as is").text, "kept as is");
  const Rescorer::RescoreOutput punctuation = rescore({token(" ...", 0, kFrame), token(" ?", kFrame, 2 * kFrame)}, heard);
  EXPECT_FALSE(punctuation.wasModified);
  EXPECT_EQ(punctuation.text, "... ?");
  // Terms without token ids, or too short, are never candidates.
  setTerms({"w11x"});
  const std::vector<TokenTiming> word{token(" w11", 0, kFrame)};
  const auto heard11 = frames(4, {{0, 11}, {1, kPieceX}});
  EXPECT_TRUE(rescore(word, heard11).wasModified);
  rescorer_.vocabulary.minTermLength = 5;
  EXPECT_FALSE(rescore(word, heard11).wasModified);
  rescorer_.vocabulary.minTermLength = 3;
  rescorer_.vocabulary.terms[0].ctcTokenIds.reset();
  EXPECT_FALSE(rescore(word, heard11).wasModified);
}

// A vocabulary of every kind of term the passes treat differently: case variants of one text
// sharing their aliases, aliases that repeat the text, normalise to nothing or span words,
// multi-word terms, terms without ids; over a transcript where some of them are in the audio.
TEST_F(RescorerWithTokenizer, VariedVocabularyRescoresAsBefore) {
  std::mt19937 random(7);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const auto word = [&] {
    std::string w = (pick(3) ? "w" : "W") + std::to_string(1 + pick(12));
    for (int x = pick(4); x > 1; --x) w += pick(2) ? "x" : "X";
    return w;
  };
  const auto phrase = [&] {
    std::string p = word();
    for (int n = pick(5); n > 2; --n) p += " " + word();
    return p;
  };
  rescorer_.vocabulary.terms.clear();
  for (int i = 0; i < 160; ++i) {
    std::string text = phrase();
    std::optional<std::vector<std::string>> aliases;
    if (pick(2)) {
      aliases.emplace();
      for (int a = 1 + pick(3); a > 0; --a) {
        const int kind = pick(4);
        aliases->push_back(kind == 0 ? "..." : kind == 1 ? text + "!" : phrase());
      }
    }
    CustomVocabularyTerm term(text, std::nullopt, aliases);
    if (pick(8)) term.ctcTokenIds = rescorer_.ctcTokenizer->encode(text);
    rescorer_.vocabulary.terms.push_back(term);
    if (pick(4) == 0) {  // the same text in other capitals, with aliases of its own
      std::string upper = text;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      CustomVocabularyTerm twin(upper, std::nullopt, std::vector<std::string>{phrase()});
      twin.ctcTokenIds = rescorer_.ctcTokenizer->encode(upper);
      rescorer_.vocabulary.terms.push_back(twin);
    }
  }
  std::vector<TokenTiming> tokens;
  std::vector<std::pair<int, int>> placed;
  for (int w = 0; w < 24; ++w) {
    const int k = 1 + pick(12);
    tokens.push_back(token(" w" + std::to_string(k), 3 * w * kFrame, (3 * w + 1) * kFrame));
    placed.emplace_back(3 * w, k);
    if (pick(3) == 0) placed.emplace_back(3 * w + 1, kPieceX);
  }
  std::vector<std::vector<float>> m(72, rowFavouring(kBlank, 0.95));
  for (const auto& [frame, id] : placed) m[static_cast<std::size_t>(frame)] = rowFavouring(id, 0.95);

  // The passes take a term's forms from an index built once; it gives what the scan over every
  // term gives, also for a term from outside the vocabulary.
  const rescorer_text::FormsIndex index(rescorer_.vocabulary);
  std::vector<CustomVocabularyTerm> asked = rescorer_.vocabulary.terms;
  asked.emplace_back(rescorer_.vocabulary.terms[3].text, std::nullopt, std::vector<std::string>{"w40", "..."});
  asked.emplace_back("w40 w40");
  for (const CustomVocabularyTerm& term : asked)
    EXPECT_EQ(index.forms(term), rescorer_.buildNormalizedForms(term)) << term.text;

  // And the passes rescore as they did when each term's forms came from that scan.
  const auto digest = [&] {
    const Rescorer::RescoreOutput out = rescore(tokens, m);
    std::string text = out.text;
    for (const auto& r : out.replacements) text += " | " + r.originalWord + " -> " + *r.replacementWord;
    return text;
  };
  EXPECT_EQ(digest(),
            "w2XX W12 w7 w2X w2XX W2XX w3 w4 w10Xx w12 w10Xx w12 w9xx w12 W9XX W11 W1X w2 W1XX w2XX w4Xx w9 w1 w7 "
            "w2XX w11 | w3 -> w10Xx | w3 -> w10Xx | w2 -> w2 W1XX | w6 -> W12 w7 w2X | w2 -> w9xx | w8 -> W2XX w3 w4 "
            "| w4 w2 -> w2XX | w5 w2 -> w2XX | w4 w9 -> w4Xx w9 | w1 w1 -> W9XX W11 W1X | w5 w4 -> w2XX "
            "| w9 w3 -> w2XX");
  rescorer_.useBKTree = true;
  EXPECT_EQ(digest(),
            "w4 w2XX W6 w5 w4X w8X w8xx W12 w8xx W12 w2 W1XX w1 W10 W2X w9 w3 w4Xx w9 w1 w7 w9X w8X w11X "
            "| w2 w6 -> w2XX W6 | w4 w8 -> w4X w8X | w2 w12 -> w2 W1XX | w1 w2 -> W10 W2X | w4 w9 -> w4Xx w9 "
            "| w7 w5 -> w7 w9X | w3 w12 -> w8xx W12 | w3 w12 -> w8xx W12 | w2 w11 -> w8X w11X");
  rescorer_.bkTree = BKTree(rescorer_.vocabulary.terms);
  EXPECT_EQ(digest(),
            "w4 w2XX W6 w5 w4X w8X w8xx W12 w8xx W12 w2 W1XX w1 W10 W2X w9 w3 w4Xx w9 w1 w7X W7 w8X w11X "
            "| w2 w6 -> w2XX W6 | w4 w8 -> w4X w8X | w2 w12 -> w2 W1XX | w1 w2 -> W10 W2X | w4 w9 -> w4Xx w9 "
            "| w7 w5 -> w7X W7 | w3 w12 -> w8xx W12 | w3 w12 -> w8xx W12 | w2 w11 -> w8X w11X");
}

TEST(VocabularyRescorer, FinalisingResolvesOverlapsAndRebuildsTheText) {
  const Rescorer rescorer;
  const auto pending = [](std::vector<int64_t> indices, float similarity, const char* replacement) {
    Rescorer::PendingReplacement p;
    p.candidate.spanIndices = indices;
    p.candidate.spanLength = static_cast<int64_t>(indices.size());
    p.candidate.originalPhrase = "orig";
    p.result = {true, -1.0f, 1.0f, replacement, "why"};
    p.similarity = similarity;
    return p;
  };
  std::vector<Rescorer::ModifiedWord> words;
  for (const char* w : {"a", "b", "c", "d", "e", "f"}) words.push_back({w, 0, 0});
  std::set<int64_t> replaced;
  std::vector<Rescorer::RescoringResult> results;
  const Rescorer::RescoreOutput out = rescorer.finalizeReplacements(
      {pending({3, 4}, 0.99f, "SPAN"), pending({3}, 0.6f, "ONE"), pending({1}, 0.7f, "first"), pending({1}, 0.8f, "best"),
       pending({5}, 0.7f, "tie1"), pending({5}, 0.7f, "tie2"), pending({0, 1, 2}, 0.9f, "late")},
      words, replaced, results);
  EXPECT_EQ(out.text, "a best c ONE e tie1");
  EXPECT_EQ(out.replacements.size(), 3u);
  EXPECT_EQ(replaced, (std::set<int64_t>{1, 3, 5}));

  std::vector<Rescorer::ModifiedWord> three = {{"x", 0, 0}, {"y", 0, 0}, {"z", 0, 0}, {"w", 0, 0}};
  std::set<int64_t> none;
  std::vector<Rescorer::RescoringResult> applied;
  EXPECT_EQ(rescorer.finalizeReplacements({pending({1, 2, 3}, 0.9f, "joined")}, three, none, applied).text, "x joined");
}

}  // namespace
}  // namespace corvane
