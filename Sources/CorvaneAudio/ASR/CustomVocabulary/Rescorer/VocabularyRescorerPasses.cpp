// The two rescoring passes and the merging of their accepted replacements into the text.

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "CorvaneAudio/Shared/FormattedText.hpp"

namespace corvane {

using rescorer_text::Characters;

// The transcript's words and the phrases the passes compare, normalised and split once per pass.
// Transcripts repeat their words a lot, so every distinct normalised text is kept once (by id)
// and a term's similarities are worked out once per distinct text.
struct VocabularyRescorer::WordIndex {
  static constexpr std::size_t kLongestSpan = 4;
  static constexpr uint32_t kNone = UINT32_MAX;

  std::vector<WordTiming> words;
  std::vector<std::string> normalized;  // per word
  std::vector<uint32_t> wordId;
  std::vector<uint32_t> pairId;    // word w joined directly with w + 1 (kNone when that is empty)
  std::vector<uint32_t> tripleId;  // ... and with w + 2
  // Spans of n words from s, joined by single spaces: as recognised, and the normalised text's id.
  std::vector<std::vector<std::string>> spanText;
  std::vector<std::vector<uint32_t>> spanId;

  // The distinct normalised texts.
  std::vector<std::string> texts;
  std::vector<Characters> characters;
  std::vector<char> inVocabulary;  // a written form of some term

  WordIndex(std::vector<WordTiming> timings, const std::unordered_set<std::string>& vocabularySet)
      : words(std::move(timings)), vocabularySet_(vocabularySet) {
    const std::size_t count = words.size();
    for (const WordTiming& w : words) {
      normalized.push_back(normalizeForSimilarity(w.word));
      wordId.push_back(add(normalized.back()));
    }
    pairId.assign(count, kNone);
    tripleId.assign(count, kNone);
    for (std::size_t w = 0; w + 1 < count; ++w) {
      if (normalized[w + 1].empty()) continue;
      pairId[w] = add(normalized[w] + normalized[w + 1]);
      if (w + 2 < count && !normalized[w + 2].empty())
        tripleId[w] = add(normalized[w] + normalized[w + 1] + normalized[w + 2]);
    }
    spanText.resize(kLongestSpan + 1);
    spanId.resize(kLongestSpan + 1);
  }

  // Spans of n words, made the first time a term asks for them.
  void prepareSpans(std::size_t n) {
    if (n > kLongestSpan || !spanText[n].empty() || n > words.size()) return;
    for (std::size_t s = 0; s + n <= words.size(); ++s) {
      std::string text = phrase(s, n);
      spanId[n].push_back(add(normalizeForSimilarity(text)));
      spanText[n].push_back(std::move(text));
    }
  }

  std::string phrase(std::size_t start, std::size_t n) const {
    std::string out = words[start].word;
    for (std::size_t i = 1; i < n; ++i) out += " " + words[start + i].word;
    return out;
  }

  std::vector<int64_t> indices(std::size_t start, std::size_t n) const {
    std::vector<int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(start + i);
    return out;
  }

 private:
  uint32_t add(std::string text) {
    const auto [it, added] = ids_.try_emplace(text, static_cast<uint32_t>(texts.size()));
    if (added) {
      inVocabulary.push_back(vocabularySet_.count(text) > 0);
      characters.emplace_back(text);
      texts.push_back(std::move(text));
    }
    return it->second;
  }

  const std::unordered_set<std::string>& vocabularySet_;
  std::unordered_map<std::string, uint32_t> ids_;
};

namespace {

struct PassState {
  std::vector<VocabularyRescorer::ModifiedWord> modifiedWords;
  std::set<int64_t> replacedIndices;
  std::vector<VocabularyRescorer::RescoringResult> replacements;
  std::vector<VocabularyRescorer::PendingReplacement> pending;
};

PassState startPass(const std::vector<VocabularyRescorer::WordTiming>& words) {
  PassState state;
  for (const auto& w : words) state.modifiedWords.push_back({w.word, w.startTime, w.endTime});
  return state;
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const Arguments& arguments) const {
  return useBKTree ? rescoreWithConstrainedCTCWordCentric(arguments) : rescoreWithConstrainedCTCTermCentric(arguments);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const Arguments& arguments) const {
  std::vector<WordTiming> timings = buildWordTimings(arguments.tokenTimings);
  if (timings.empty() || arguments.logProbs.empty()) return {std::string(arguments.transcript), {}, false};
  logPassStart("Term-Centric", arguments, timings.size());
  const std::unordered_set<std::string> vocabularySet = buildVocabularyNormalizedSet();
  WordIndex index(std::move(timings), vocabularySet);
  const rescorer_text::FormsIndex formsIndex(vocabulary);
  const std::size_t wordCount = index.words.size();
  PassState state = startPass(index.words);
  const float minSimilarity = arguments.minSimilarity;
  const float multiMin = std::max(minSimilarity, 0.55f);
  // Similarities below this decide nothing (see similarityAtLeast); the joining guard reads 0.9.
  const float floor = std::min(minSimilarity, 0.9f);
  const auto evaluate = [&](CTCMatchCandidate candidate, float similarity) {
    CTCMatchResult result = evaluateCTCMatch(candidate, arguments.logProbs, arguments.frameDuration, arguments.cbw,
                                             arguments.marginSeconds);
    if (result.shouldReplace) state.pending.push_back({std::move(candidate), std::move(result), similarity});
  };
  // A term's best similarity to each distinct text, against its single-word and its multi-word
  // forms; -1 until asked for.
  std::vector<float> bestSingle;
  std::vector<float> bestMulti;

  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    const std::vector<int64_t>* ids = vocabulary.usableTokenIds(term, debugMode ? &logger : nullptr);
    if (!ids) continue;
    const auto termLength = static_cast<int64_t>(StringUtils::characterCount(term.text));
    const std::vector<NormalizedForm> forms = formsIndex.forms(term);
    if (forms.empty()) continue;
    const std::string termNormalized = normalizeForSimilarity(term.text);
    std::unordered_set<std::string> formSet;
    std::vector<Characters> multiForms;
    std::vector<Characters> singleForms;
    int64_t shortestMulti = INT64_MAX;
    int64_t longestMulti = 0;
    for (const NormalizedForm& form : forms) {
      formSet.insert(form.normalized);
      if (form.wordCount > 1) {
        multiForms.emplace_back(form.normalized);
        shortestMulti = std::min(shortestMulti, form.wordCount);
        longestMulti = std::max(longestMulti, form.wordCount);
      } else {
        singleForms.emplace_back(form.normalized);
      }
    }
    const auto isAnotherTermsForm = [&](uint32_t id) {
      return index.inVocabulary[id] && !formSet.count(index.texts[id]);
    };
    const auto best = [&](std::vector<float>& memo, const std::vector<Characters>& against, uint32_t id) {
      float& known = memo[id];
      if (known < 0) {
        known = 0;
        for (const Characters& form : against)
          known = std::max(known, rescorer_text::similarityAtLeast(index.characters[id], form, floor));
      }
      return known;
    };

    // Phase A: spans of words against the multi-word forms.
    if (!multiForms.empty()) {
      const int64_t hi = std::min<int64_t>(longestMulti + 1, WordIndex::kLongestSpan);
      for (int64_t n = shortestMulti; n <= hi && n <= static_cast<int64_t>(wordCount); ++n) {
        const auto span = static_cast<std::size_t>(n);
        index.prepareSpans(span);
        bestMulti.assign(index.texts.size(), -1.0f);
        for (std::size_t s = 0; s + span <= wordCount; ++s) {
          const uint32_t id = index.spanId[span][s];
          if (index.texts[id].empty()) continue;
          const float similarity = best(bestMulti, multiForms, id);
          if (index.texts[id] == termNormalized) continue;
          if (isAnotherTermsForm(id)) {
            if (debugMode)
              logger.debug("  [MULTI] Skipping '" + term.text + "': phrase '" + index.spanText[span][s] +
                           "' matches another vocab term");
            continue;
          }
          if (similarity < multiMin) continue;
          evaluate({index.spanText[span][s], term.text, *ids, similarity, n, index.indices(s, span),
                    index.words[s].startTime, index.words[s + span - 1].endTime},
                   similarity);
        }
      }
    }

    // Phase B: single words, or two or three words read as one, against the single-word forms.
    if (singleForms.empty()) continue;
    bestSingle.assign(index.texts.size(), -1.0f);
    const auto wordBest = [&](std::size_t w) { return best(bestSingle, singleForms, index.wordId[w]); };
    for (std::size_t w = 0; w < wordCount; ++w) {
      const std::string& word = index.normalized[w];
      if (word.empty() || word == termNormalized) continue;
      if (isAnotherTermsForm(index.wordId[w])) {
        if (debugMode)
          logger.debug("  Skipping '" + term.text + "': word '" + index.words[w].word + "' matches another vocab term");
        continue;
      }
      float similarity = wordBest(w);
      std::size_t span = 1;
      const bool hasNext = w + 1 < wordCount && !index.normalized[w + 1].empty();
      const bool hasSecond = w + 2 < wordCount && !index.normalized[w + 2].empty();
      // A following word that is itself close to the term is not swallowed.
      if (hasNext && termLength >= 4 && wordBest(w + 1) < 0.9f) {
        const float s = best(bestSingle, singleForms, index.pairId[w]);
        if (s > similarity) {
          similarity = s;
          span = 2;
        }
      }
      if (hasNext && hasSecond && termLength >= 8 && wordBest(w + 1) < 0.9f && wordBest(w + 2) < 0.9f) {
        const float s = best(bestSingle, singleForms, index.tripleId[w]);
        if (s > similarity) {
          similarity = s;
          span = 3;
        }
      }
      // The guard rules only raise the threshold; unless they have debug lines to write, a
      // similarity below the starting threshold settles the matter.
      if (!debugMode && similarity < (span == 1 ? minSimilarity : multiMin)) continue;
      float threshold = span == 1 ? checkLengthRatioRules(word, term.text, similarity, minSimilarity) : multiMin;
      const std::vector<std::string> spanWords =
          span == 1 ? std::vector<std::string>{}
                    : std::vector<std::string>(index.normalized.begin() + static_cast<std::ptrdiff_t>(w),
                                               index.normalized.begin() + static_cast<std::ptrdiff_t>(w + span));
      bool skip = false;
      std::tie(skip, threshold) = checkStopwordRules(word, static_cast<int64_t>(span), spanWords, term.text, threshold);
      if (skip || similarity < threshold) continue;
      evaluate({index.phrase(w, span), term.text, *ids, similarity, static_cast<int64_t>(span), index.indices(w, span),
                index.words[w].startTime, index.words[w + span - 1].endTime},
               similarity);
    }
  }
  return finalizeReplacements(std::move(state.pending), state.modifiedWords, state.replacedIndices, state.replacements);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const Arguments& arguments) const {
  std::vector<WordTiming> timings = buildWordTimings(arguments.tokenTimings);
  if (timings.empty() || arguments.logProbs.empty()) return {std::string(arguments.transcript), {}, false};
  logPassStart("Word-Centric", arguments, timings.size());
  const std::unordered_set<std::string> vocabularySet = buildVocabularyNormalizedSet();
  const WordIndex index(std::move(timings), vocabularySet);
  const std::size_t wordCount = index.words.size();
  PassState state = startPass(index.words);
  const TermIndex terms(vocabulary);
  const rescorer_text::FormsIndex formsIndex(vocabulary);
  const float minSimilarity = arguments.minSimilarity;
  const std::vector<std::string>& nws = index.normalized;

  for (std::size_t i = 0; i < wordCount; ++i) {
    if (nws[i].empty()) continue;
    std::vector<std::string> adjacent;
    for (std::size_t j = i + 1; j < wordCount && j <= i + 3 && !nws[j].empty(); ++j) adjacent.push_back(nws[j]);
    const std::vector<CandidateMatch> candidates = findCandidates(terms, nws[i], adjacent, minSimilarity);
    if (candidates.empty()) continue;
    if (debugMode) {
      std::string list;
      for (std::size_t c = 0; c < candidates.size() && c < 5; ++c)
        list += (c ? ", " : "") + candidates[c].term.text +
                formatted("(sim=%.2f, span=%lld)", candidates[c].similarity,
                                         static_cast<long long>(candidates[c].spanLength));
      logger.debug("  '" + index.words[i].word + "' -> " + std::to_string(candidates.size()) + " candidates: " + list);
    }
    for (const CandidateMatch& candidate : candidates) {
      const CustomVocabularyTerm& term = candidate.term;
      const std::vector<int64_t>* ids = vocabulary.usableTokenIds(term);
      if (!ids) continue;
      const auto n = static_cast<std::size_t>(candidate.spanLength);
      if (n < 1 || i + n > wordCount) continue;
      const std::vector<std::string> spanWords(nws.begin() + static_cast<std::ptrdiff_t>(i),
                                               nws.begin() + static_cast<std::ptrdiff_t>(i + n));
      const std::string original = index.phrase(i, n);
      const std::string normalizedPhrase = n == 1 ? nws[i] : rescorer_text::joined(spanWords, " ");
      if (normalizedPhrase == normalizeForSimilarity(term.text)) continue;
      if (vocabularySet.count(normalizedPhrase)) {
        const std::vector<NormalizedForm> forms = formsIndex.forms(term);
        const bool own = std::any_of(forms.begin(), forms.end(),
                                     [&](const NormalizedForm& f) { return f.normalized == normalizedPhrase; });
        if (!own) {
          if (debugMode)
            logger.debug("  Skipping '" + term.text + "': phrase '" + original + "' matches another vocab term");
          continue;
        }
      }
      float threshold = n == 1 ? checkLengthRatioRules(nws[i], term.text, candidate.similarity, minSimilarity)
                               : std::max(minSimilarity, 0.55f);
      bool skip = false;
      std::tie(skip, threshold) = checkStopwordRules(nws[i], static_cast<int64_t>(n),
                                                     n == 1 ? std::vector<std::string>{} : spanWords, term.text, threshold);
      if (skip || candidate.similarity < threshold) continue;
      CTCMatchCandidate match{original, term.text, *ids, candidate.similarity, static_cast<int64_t>(n),
                              index.indices(i, n), index.words[i].startTime, index.words[i + n - 1].endTime};
      CTCMatchResult result = evaluateCTCMatch(match, arguments.logProbs, arguments.frameDuration, arguments.cbw,
                                               arguments.marginSeconds);
      if (result.shouldReplace) state.pending.push_back({std::move(match), std::move(result), candidate.similarity});
    }
  }
  return finalizeReplacements(std::move(state.pending), state.modifiedWords, state.replacedIndices, state.replacements);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(std::vector<PendingReplacement> pending,
                                                                         std::vector<ModifiedWord>& modifiedWords,
                                                                         std::set<int64_t>& replacedIndices,
                                                                         std::vector<RescoringResult>& replacements) const {
  std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  for (const PendingReplacement& p : pending) {
    const auto& indices = p.candidate.spanIndices;
    if (std::any_of(indices.begin(), indices.end(), [&](int64_t i) { return replacedIndices.count(i) > 0; })) continue;
    applyReplacement(p.result, p.candidate, modifiedWords, replacedIndices, replacements);
  }
  std::string text;
  for (const ModifiedWord& w : modifiedWords) {
    if (w.word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += w.word;
  }
  if (debugMode) {
    logger.debug("Final: " + text);
    logger.debug("Replacements: " + std::to_string(replacements.size()));
    logger.debug(std::string(43, '='));
  }
  const bool modified = !replacements.empty();
  return {std::move(text), std::move(replacements), modified};
}

}  // namespace corvane
