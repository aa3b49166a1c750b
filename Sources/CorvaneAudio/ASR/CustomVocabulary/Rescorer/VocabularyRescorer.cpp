#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>

#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "CorvaneAudio/Shared/DecimalText.hpp"
#include "CorvaneAudio/Shared/FormattedText.hpp"
#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane {

namespace ut = unicode_text;

namespace rescorer_text {

float similarity(const Characters& a, const Characters& b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  return 1.0f - static_cast<float>(StringUtils::levenshteinDistance(a, b)) / static_cast<float>(longer);
}

float similarityAtLeast(const Characters& a, const Characters& b, float floor) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  const std::size_t gap = longer - std::min(a.size(), b.size());
  // The distance is at least the length difference, so this bounds the similarity from above.
  if (1.0f - static_cast<float>(gap) / static_cast<float>(longer) < floor) return 0.0f;
  return similarity(a, b);
}

float lengthFactor(const Characters& a, const Characters& b) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0f;
  return std::sqrt(static_cast<float>(std::min(a.size(), b.size())) / static_cast<float>(longer));
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    if (space > start) words.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace rescorer_text

namespace {

constexpr std::string_view kBoundaryMark = "\u2581";

bool isHorizontalSpace(char32_t c) { return ut::isSpaceSeparator(c) || c == U'\t'; }
bool isSpaceOrNewline(char32_t c) {
  return ut::isSeparator(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

}  // namespace

bool isWordBoundary(std::string_view token) { return token.starts_with(kBoundaryMark) || token.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view token) {
  if (!isWordBoundary(token)) return std::string(token);
  return std::string(token.substr(ut::firstCharacter(token).size()));
}

VocabularyRescorer::TermIndex::TermIndex(const CustomVocabularyContext& vocabulary) {
  normalized.reserve(vocabulary.terms.size());
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    normalized.push_back(normalizeForSimilarity(term.text));
    characters.emplace_back(normalized.back());
    wordCount.push_back(static_cast<int64_t>(rescorer_text::splitWords(normalized.back()).size()));
  }
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
  if (!useAdaptiveThresholds || referenceTokenCount >= tokenCount) return baseCbw;
  const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
  return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  VocabularyRescorer rescorer;
  rescorer.ctcTokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
  rescorer.spotter = std::move(spotter);
  rescorer.vocabulary = std::move(vocabulary);
  rescorer.config = config;
  return rescorer;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    std::span<const TokenTiming> tokenTimings) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0;
  double end = 0;
  const auto emit = [&] {
    const std::string_view word = ut::trimmed(current, isHorizontalSpace);
    if (!word.empty()) words.push_back({std::string(word), start, end});
  };
  for (const TokenTiming& timing : tokenTimings) {
    const std::string& token = timing.token;
    if (token.empty() || token == "<blank>" || token == "<pad>") continue;
    if (!isWordBoundary(token) && !current.empty()) {
      current += token;
      end = timing.endTime;
      continue;
    }
    if (!current.empty()) emit();
    current = stripWordBoundaryPrefix(token);
    start = timing.startTime;
    end = timing.endTime;
  }
  if (!current.empty()) emit();
  return words;
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  const std::string lower = ut::lowercased(text);
  std::string out;
  out.reserve(lower.size());
  bool lastKeptWasSeparator = false;
  for (std::size_t i = 0; i < lower.size();) {
    const char32_t c = ut::next(lower, i);
    if (ut::isAlphanumeric(c) || c == U'\'' || c == U'-') {
      ut::append(out, c);
      lastKeptWasSeparator = false;
    } else if (c == U'\t' || c == U'\n' || c == U' ') {
      if (!out.empty() && !lastKeptWasSeparator) {
        out += ' ';
        lastKeptWasSeparator = true;
      }
    }
  }
  return std::string(ut::trimmed(out, isSpaceOrNewline));
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  return rescorer_text::similarity(StringUtils::Characters(ut::lowercased(a)), StringUtils::Characters(ut::lowercased(b)));
}

namespace {

// Appends a normalised text to `forms` unless it is empty or already in `seen`.
void addForm(std::string normalized, std::vector<VocabularyRescorer::NormalizedForm>& forms,
             std::unordered_set<std::string>& seen) {
  if (normalized.empty() || !seen.insert(normalized).second) return;
  const auto words = static_cast<int64_t>(rescorer_text::splitWords(normalized).size());
  forms.push_back({std::move(normalized), words});
}

}  // namespace

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  std::vector<std::string_view> texts{term.text};
  for (const CustomVocabularyTerm& other : vocabulary.terms) {
    if (other.textLowercased != term.textLowercased || !other.aliases) continue;
    texts.insert(texts.end(), other.aliases->begin(), other.aliases->end());
  }
  if (term.aliases) texts.insert(texts.end(), term.aliases->begin(), term.aliases->end());

  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  for (std::string_view text : texts) addForm(normalizeForSimilarity(text), forms, seen);
  return forms;
}

namespace rescorer_text {

FormsIndex::FormsIndex(const CustomVocabularyContext& vocabulary) {
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    if (!term.aliases) continue;
    Group& group = groups_[term.textLowercased];
    for (const std::string& alias : *term.aliases)
      addForm(VocabularyRescorer::normalizeForSimilarity(alias), group.aliases, group.seen);
  }
}

std::vector<VocabularyRescorer::NormalizedForm> FormsIndex::forms(const CustomVocabularyTerm& term) const {
  // The term's text first; then its group's aliases, which hold its own when the term is one of
  // the vocabulary's; then its own aliases in case it is not.
  std::vector<VocabularyRescorer::NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  addForm(VocabularyRescorer::normalizeForSimilarity(term.text), forms, seen);
  const auto group = groups_.find(term.textLowercased);
  const std::unordered_set<std::string>* grouped = group == groups_.end() ? nullptr : &group->second.seen;
  if (grouped) {
    for (const VocabularyRescorer::NormalizedForm& alias : group->second.aliases)
      if (!seen.count(alias.normalized)) forms.push_back(alias);
  }
  if (!term.aliases) return forms;
  for (const std::string& alias : *term.aliases) {
    std::string normalized = VocabularyRescorer::normalizeForSimilarity(alias);
    if (!grouped || !grouped->count(normalized)) addForm(std::move(normalized), forms, seen);
  }
  return forms;
}

}  // namespace rescorer_text

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> set;
  const auto add = [&](std::string_view text) {
    std::string normalized = normalizeForSimilarity(text);
    if (!normalized.empty()) set.insert(std::move(normalized));
  };
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    add(term.text);
    if (term.aliases)
      for (const std::string& alias : *term.aliases) add(alias);
  }
  return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words{
      "a",     "an",    "the",   "some",  "any",   "no",      "every", "each",  "all",   "and",   "or",    "but",
      "so",    "if",    "then",  "than",  "as",    "in",      "on",    "at",    "to",    "for",   "of",    "with",
      "by",    "from",  "up",    "down",  "out",   "about",   "into",  "over",  "after", "before", "between",
      "under", "is",    "are",   "was",   "were",  "be",      "been",  "being", "am",    "have",  "has",   "had",
      "do",    "does",  "did",   "will",  "would", "can",     "could", "go",    "goes",  "went",  "come",  "comes",
      "came",  "get",   "got",   "take",  "took",  "make",    "made",  "say",   "said",  "see",   "saw",   "know",
      "knew",  "think", "thought", "i",   "you",   "he",      "she",   "it",    "we",    "they",  "me",    "him",
      "her",   "us",    "them",  "my",    "your",  "his",     "its",   "our",   "their", "this",  "that",  "these",
      "those", "who",   "what",  "which", "where", "when",    "how",   "why",   "just",  "also",  "only",  "even",
      "still", "now",   "here",  "there", "very",  "well",    "back",  "way",   "own",   "new",   "old",   "good",
      "great", "first", "last"};
  return words;
}

void VocabularyRescorer::logPassStart(const char* mode, const Arguments& arguments, std::size_t words) const {
  if (!debugMode) return;
  const bool wordCentric = std::string_view(mode) == "Word-Centric";
  logger.debug(std::string("=== VocabularyRescorer (Constrained CTC - ") + mode + ") ===");
  std::string counts = "Words: " + std::to_string(words) + ", Frames: " + std::to_string(arguments.logProbs.size());
  if (wordCentric) counts += ", Vocab: " + std::to_string(vocabulary.terms.size());
  logger.debug(counts);
  logger.debug(formatted("Frame duration: %.4fs", arguments.frameDuration));
  logger.debug("CBW: " + decimalText(arguments.cbw) + ", Margin: " + decimalText(arguments.marginSeconds) +
               "s, MinSimilarity: " + decimalText(arguments.minSimilarity));
  if (wordCentric)
    logger.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \u00d7 log V)" : "Linear scan O(W \u00d7 V)"));
}

}  // namespace corvane
