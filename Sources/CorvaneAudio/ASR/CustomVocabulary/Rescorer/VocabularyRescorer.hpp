#pragma once
// Corrects recognised words towards the terms of a user vocabulary. A word, or a span of up to
// four words, is replaced by a term when the term is textually similar to it and a constrained CTC
// comparison over the word's time window says the audio fits the term (plus a biasing weight)
// better than the recognised words.
//
// Two passes: the term-centric pass (the default) asks for each term where in the transcript it
// could be; the word-centric pass asks for each word which terms it could be, through a BK-tree
// when one is set (`useBKTree` and `bkTree`; `create` sets neither).
//
// An immutable value once made; passes are pure apart from debug logging and may run on any
// thread, several at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcKeywordSpotter.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

// A token that begins a word starts with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view token);
// The token without its first character when it begins a word, else unchanged.
std::string stripWordBoundaryPrefix(std::string_view token);

struct VocabularyRescorer {
  struct Config {
    bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
    static Config defaultConfig() { return {}; }
    bool operator==(const Config&) const = default;
    // With adaptive thresholds, terms of more tokens than the reference get a heavier weight:
    // base * (1 + 0.3 * log2(tokens / reference)).
    float adaptiveCbw(float baseCbw, int64_t tokenCount) const;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0;  // seconds, in the token timings' time base
    double endTime = 0;
    bool operator==(const WordTiming&) const = default;
  };

  // One replacement a pass applied.
  struct RescoringResult {
    std::string originalWord;  // the word or space-joined span replaced
    float originalScore = 0;   // constrained CTC score of the recognised words
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;  // the term's boosted score
    bool shouldReplace = false;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;  // in the order applied
    bool wasModified = false;                   // replacements is not empty
  };

  struct NormalizedForm {
    std::string normalized;
    int64_t wordCount = 0;
    bool operator==(const NormalizedForm&) const = default;
  };

  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int64_t spanLength = 1;  // transcript words covered, the word itself included
  };

  struct CTCMatchCandidate {
    std::string originalPhrase;  // as recognised, words joined by single spaces
    std::string vocabTerm;
    std::vector<int64_t> vocabTokens;
    float similarity = 0;
    int64_t spanLength = 1;
    std::vector<int64_t> spanIndices;  // consecutive word indices
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  struct ModifiedWord {
    std::string word;
    double startTime = 0;
    double endTime = 0;
  };

  // What a pass reads. A view: the caller keeps the transcript, timings and matrix alive.
  struct Arguments {
    std::string_view transcript;
    std::span<const TokenTiming> tokenTimings;
    std::span<const std::vector<float>> logProbs;  // frames x CTC classes
    double frameDuration = 0;                      // seconds per frame
    float cbw = ContextBiasingConstants::defaultCbw;  // context-biasing weight
    double marginSeconds = ContextBiasingConstants::defaultMarginSeconds;
    float minSimilarity = ContextBiasingConstants::minSimilarityFloor;
  };

  AppLogger logger{"VocabularyRescorer"};
  std::optional<CtcKeywordSpotter> spotter;  // the one the rescorer was made with; the passes do not use it
  CustomVocabularyContext vocabulary;
  std::optional<CtcTokenizer> ctcTokenizer;  // without one nothing is ever replaced
  bool debugMode = false;
  bool useBKTree = ContextBiasingConstants::useBkTree;
  std::optional<BKTree> bkTree;
  int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
  Config config;

  // Loads the CTC tokenizer from `ctcModelDirectory` (or its default place) and throws its error.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);

  // The word-centric pass when useBKTree, else the term-centric pass. Empty timings or log-probs
  // give the transcript back unchanged; otherwise the text is rebuilt from the timings' words.
  RescoreOutput ctcTokenRescore(const Arguments& arguments) const;
  RescoreOutput rescoreWithConstrainedCTCTermCentric(const Arguments& arguments) const;
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const Arguments& arguments) const;

  // Groups word-piece tokens into words; "<blank>", "<pad>" and empty tokens are skipped.
  static std::vector<WordTiming> buildWordTimings(std::span<const TokenTiming> tokenTimings);
  // Lower-cased letters, marks, digits, "'" and "-"; runs of spaces, tabs and line feeds become
  // one space; everything else is dropped without a gap ("a.b" gives "ab").
  static std::string normalizeForSimilarity(std::string_view text);
  // 1 - edit distance / longer length, over lower-cased characters; 1 for two empty strings.
  static float stringSimilarity(std::string_view a, std::string_view b);
  // The term's text, the aliases of every term with the same lower-cased text, then its own
  // aliases: normalised, empty ones and repeats dropped, in order of first appearance.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  // Every term's and alias's normalised form.
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;

  // Terms resembling a word, or the word joined with up to three following words; best first.
  std::vector<CandidateMatch> findCandidateTermsForWord(std::string_view normalizedWord,
                                                        std::span<const std::string> adjacentNormalized,
                                                        float minSimilarity) const;
  // (skip, threshold): a one-word stopword is skipped; a span holding a stopword needs 0.85.
  std::pair<bool, float> checkStopwordRules(std::string_view normalizedWord, int64_t spanLength,
                                            std::span<const std::string> spanWords, std::string_view vocabTerm,
                                            float currentSimilarity) const;
  // A word of at most four characters under 0.75 of the term's length needs similarity 0.8.
  float checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm, float currentSimilarity,
                              float minSimilarity) const;
  // Scores term and recognised phrase with the constrained CTC search over the candidate's time
  // window widened by the margin; the term wins when its boosted score is strictly higher.
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, std::span<const std::vector<float>> logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  static void applyReplacement(const CTCMatchResult& result, const CTCMatchCandidate& candidate,
                               std::vector<ModifiedWord>& modifiedWords, std::set<int64_t>& replacedIndices,
                               std::vector<RescoringResult>& replacements);
  // Applies the pending replacements, shorter spans first and then the more similar, skipping
  // those that overlap one already applied, and rebuilds the text.
  RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pending, std::vector<ModifiedWord>& modifiedWords,
                                     std::set<int64_t>& replacedIndices,
                                     std::vector<RescoringResult>& replacements) const;

  // 122 common English words that are never replaced on their own.
  static const std::unordered_set<std::string>& stopwords();

 private:
  struct TermIndex;
  struct WordIndex;
  std::vector<CandidateMatch> findCandidates(const TermIndex& index, std::string_view normalizedWord,
                                             std::span<const std::string> adjacentNormalized, float minSimilarity) const;
  void logPassStart(const char* mode, const Arguments& arguments, std::size_t words) const;
};

}  // namespace corvane
