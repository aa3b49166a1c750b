// Candidate search, the stopword and length guards, and the constrained CTC comparison of one
// candidate.

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "CorvaneAudio/Shared/DecimalText.hpp"
#include "CorvaneAudio/Shared/FormattedText.hpp"
#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane {

namespace ut = unicode_text;
using rescorer_text::Characters;
using rescorer_text::lengthFactor;

namespace {

int64_t length(std::string_view text) { return static_cast<int64_t>(StringUtils::characterCount(text)); }

// The integer part of a time over the frame duration. Times and durations come from the
// recognizer; anything not finite, or a duration that is not positive, gives frame 0.
int64_t frameAt(double seconds, double frameDuration) {
  const double frames = seconds / frameDuration;
  if (!(frameDuration > 0) || !std::isfinite(frames)) return 0;
  constexpr double kLimit = 4.0e18;
  return static_cast<int64_t>(std::clamp(frames, -kLimit, kLimit));
}

// The phrase of the word and its first `count` following words, joined by single spaces.
std::string phraseOf(std::string_view word, std::span<const std::string> following, std::size_t count) {
  std::string phrase(word);
  for (std::size_t i = 0; i < count; ++i) phrase += " " + following[i];
  return phrase;
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    std::string_view normalizedWord, std::span<const std::string> adjacentNormalized, float minSimilarity) const {
  return findCandidates(TermIndex(vocabulary), normalizedWord, adjacentNormalized, minSimilarity);
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidates(
    const TermIndex& index, std::string_view normalizedWord, std::span<const std::string> adjacentNormalized,
    float minSimilarity) const {
  std::vector<CandidateMatch> matches;
  if (normalizedWord.empty()) return matches;
  const auto similar = [&](const Characters& a, const Characters& b) {
    return rescorer_text::similarityAtLeast(a, b, minSimilarity);
  };
  const Characters word{normalizedWord};
  const std::size_t following = adjacentNormalized.size();
  const bool hasNext = following >= 1 && !adjacentNormalized[0].empty();
  const Characters pair = hasNext ? Characters(std::string(normalizedWord) + adjacentNormalized[0]) : Characters();
  const bool tripleApplies = following >= 2 && hasNext && !adjacentNormalized[1].empty();
  const Characters triple = tripleApplies
                                ? Characters(std::string(normalizedWord) + adjacentNormalized[0] + adjacentNormalized[1])
                                : Characters();
  const bool hasTriple = tripleApplies && triple.size() >= 6;
  // Spaced phrases of the word and 1 ... 3 following words: span n holds n words.
  std::vector<Characters> phrases;
  for (std::size_t n = 2; following >= 1 && n <= std::min<std::size_t>(following, 3) + 1; ++n)
    phrases.emplace_back(phraseOf(normalizedWord, adjacentNormalized, n - 1));

  if (useBKTree && bkTree) {
    const float distanceShare = 1.0f - minSimilarity;
    const auto limit = [&](std::size_t characters, int64_t cap) {
      return std::min(cap, static_cast<int64_t>(distanceShare * static_cast<float>(characters)));
    };
    const int64_t cap = bkTreeMaxDistance;
    for (const BKTree::SearchResult& hit : bkTree->search(normalizedWord, limit(std::max<std::size_t>(word.size(), 3), cap))) {
      const float s = similar(word, Characters(hit.normalizedText));
      if (s >= minSimilarity) matches.push_back({hit.term, s, 1});
    }
    if (hasNext) {
      for (const BKTree::SearchResult& hit : bkTree->search(pair.text(), limit(std::max<std::size_t>(pair.size(), 3), cap))) {
        const Characters key(hit.normalizedText);
        const float s = similar(pair, key) * lengthFactor(pair, key);
        if (s >= minSimilarity) matches.push_back({hit.term, s, 2});
      }
    }
    if (hasTriple) {
      for (const BKTree::SearchResult& hit : bkTree->search(triple.text(), limit(triple.size(), cap))) {
        const Characters key(hit.normalizedText);
        const float s = similar(triple, key) * lengthFactor(triple, key);
        if (s >= minSimilarity) matches.push_back({hit.term, s, 3});
      }
    }
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      const Characters& phrase = phrases[i];
      for (const BKTree::SearchResult& hit :
           bkTree->search(phrase.text(), limit(std::max<std::size_t>(phrase.size(), 3), cap + 1))) {
        const float s = similar(phrase, Characters(hit.normalizedText));
        if (s >= minSimilarity) matches.push_back({hit.term, s, static_cast<int64_t>(i) + 2});
      }
    }
  } else {
    for (std::size_t t = 0; t < vocabulary.terms.size(); ++t) {
      const Characters& term = index.characters[t];
      if (term.empty()) continue;
      const CustomVocabularyTerm& entry = vocabulary.terms[t];
      if (index.wordCount[t] > 1) {
        for (std::size_t i = 0; i < phrases.size(); ++i) {
          const float s = similar(phrases[i], term);
          if (s >= minSimilarity) matches.push_back({entry, s, static_cast<int64_t>(i) + 2});
        }
        continue;
      }
      const float single = similar(word, term);
      if (single >= minSimilarity) matches.push_back({entry, single, 1});
      if (hasNext) {
        const float s = similar(pair, term) * lengthFactor(pair, term);
        if (s >= minSimilarity) matches.push_back({entry, s, 2});
      }
      if (hasTriple) {
        const float s = similar(triple, term) * lengthFactor(triple, term);
        if (s >= minSimilarity) matches.push_back({entry, s, 3});
      }
    }
  }
  std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return matches;
}

std::pair<bool, float> VocabularyRescorer::checkStopwordRules(std::string_view normalizedWord, int64_t spanLength,
                                                              std::span<const std::string> spanWords,
                                                              std::string_view vocabTerm, float currentSimilarity) const {
  const auto& words = stopwords();
  if (spanLength == 1) {
    if (!words.count(std::string(normalizedWord))) return {false, currentSimilarity};
    if (debugMode)
      logger.debug("    [STOPWORD] '" + std::string(normalizedWord) + "' is a stopword, skipping replacement with '" +
                   std::string(vocabTerm) + "'");
    return {true, currentSimilarity};
  }
  if (spanLength > 1 && std::any_of(spanWords.begin(), spanWords.end(), [&](const std::string& w) { return words.count(w); })) {
    const float threshold = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
    if (debugMode)
      logger.debug("    [STOPWORD] span '" + rescorer_text::joined(spanWords, " ") +
                   formatted("' contains stopword, raising threshold to %.2f", threshold));
    return {false, threshold};
  }
  return {false, currentSimilarity};
}

float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const int64_t wordLength = length(normalizedWord);
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(length(vocabTerm));
  if (ratio >= ContextBiasingConstants::lengthRatioThreshold || wordLength > ContextBiasingConstants::shortWordMaxLength)
    return minSimilarity;
  const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
  if (debugMode && currentSimilarity >= minSimilarity)
    logger.debug("    [LENGTH] '" + std::string(normalizedWord) +
                 formatted("' too short (ratio=%.2f), raising threshold to %.2f", ratio, raised));
  return raised;
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        std::span<const std::vector<float>> logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  const int64_t marginFrames = frameAt(marginSeconds, frameDuration);
  const int64_t startFrame = frameAt(candidate.spanStartTime, frameDuration);
  const int64_t endFrame = frameAt(candidate.spanEndTime, frameDuration);
  const int64_t searchStart = std::max<int64_t>(0, startFrame - marginFrames);
  const int64_t searchEnd = std::min(static_cast<int64_t>(logProbs.size()), endFrame + marginFrames);
  const float vocabScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, candidate.vocabTokens, searchStart, searchEnd).score;

  if (!ctcTokenizer) {
    if (debugMode) logger.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    return {false, kNone, vocabScore, candidate.vocabTerm, "No tokenizer available"};
  }
  const std::vector<int64_t> tokens = ctcTokenizer->encode(candidate.originalPhrase);
  if (tokens.empty()) {
    if (debugMode) logger.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    return {false, kNone, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  }
  const float originalScore = CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
  const float weight = config.adaptiveCbw(cbw, static_cast<int64_t>(candidate.vocabTokens.size()));
  const float boosted = vocabScore + weight;
  const bool shouldReplace = originalScore < boosted;

  // A phrase that starts with a capital gives a lower-case term its capital.
  std::string replacement = candidate.vocabTerm;
  const std::vector<std::string> pieces = rescorer_text::splitWords(candidate.originalPhrase);
  const std::string_view firstPiece = pieces.empty() ? std::string_view(candidate.originalPhrase) : pieces[0];
  const std::string_view termFirst = ut::firstCharacter(replacement);
  std::size_t at = 0;
  std::size_t termAt = 0;
  if (!firstPiece.empty() && !termFirst.empty() && ut::isUppercase(ut::next(ut::firstCharacter(firstPiece), at)) &&
      ut::isLowercase(ut::next(termFirst, termAt))) {
    replacement = ut::uppercased(termFirst) + replacement.substr(termFirst.size());
  }

  const std::string reason = std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
                             candidate.vocabTerm + formatted("'=%.2f > '", boosted) + candidate.originalPhrase +
                             formatted("'=%.2f", originalScore);
  if (debugMode) {
    logger.debug(std::string("  ") + (candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
                 "' vs '" + candidate.vocabTerm +
                 formatted("' (sim=%.2f, span=%lld)", candidate.similarity, static_cast<long long>(candidate.spanLength)));
    logger.debug(formatted("    TDT span: [%.2f-%.2fs]", candidate.spanStartTime, candidate.spanEndTime));
    logger.debug("    CTC('" + candidate.originalPhrase + formatted("'): %.2f", originalScore));
    const std::string weightText =
        config.useAdaptiveThresholds
            ? formatted("adaptive=%.2f (base=", weight) + decimalText(cbw) + ", tokens=" +
                  std::to_string(candidate.vocabTokens.size()) + ")"
            : formatted("%.2f", cbw);
    logger.debug("    CTC('" + candidate.vocabTerm + formatted("'): %.2f + cbw=", vocabScore) + weightText +
                 formatted(" = %.2f", boosted));
    logger.debug(shouldReplace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
  }
  return {shouldReplace, originalScore, boosted, std::move(replacement), reason};
}

void VocabularyRescorer::applyReplacement(const CTCMatchResult& result, const CTCMatchCandidate& candidate,
                                          std::vector<ModifiedWord>& modifiedWords, std::set<int64_t>& replacedIndices,
                                          std::vector<RescoringResult>& replacements) {
  if (candidate.spanIndices.empty()) return;
  for (std::size_t i = 0; i < candidate.spanIndices.size(); ++i) {
    const int64_t index = candidate.spanIndices[i];
    if (index >= 0 && static_cast<std::size_t>(index) < modifiedWords.size())
      modifiedWords[static_cast<std::size_t>(index)].word = i == 0 ? result.replacement : std::string();
    replacedIndices.insert(index);
  }
  replacements.push_back(
      {candidate.originalPhrase, result.originalScore, result.replacement, result.boostedVocabScore, true, result.reason});
}

}  // namespace corvane
