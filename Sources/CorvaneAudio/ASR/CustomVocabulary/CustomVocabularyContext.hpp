#pragma once
// A user vocabulary: terms (names, jargon) the recognizers should prefer when they hear something
// close to them, with the tuning values a vocabulary carries. Read from a JSON document or a
// plain-text list; every term is cleaned on the way in (see sanitizeVocabularyTerm).
//
// Vocabulary files come from outside: a file larger than 16 MiB, not UTF-8, or (JSON) of the
// wrong shape fails with CustomVocabularyError; nothing is half-loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcModels.hpp"

namespace corvane {

class AppLogger;

struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;  // the simple format sets 10
  std::optional<std::vector<std::string>> aliases;  // absent rather than empty
  std::optional<std::vector<int64_t>> tokenIds;     // as the source gives them
  std::optional<std::vector<int64_t>> ctcTokenIds;  // in the CTC tokenizer's ids
  std::string textLowercased;  // text under the locale-independent lower-case mapping

  CustomVocabularyTerm() = default;
  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt);

  bool operator==(const CustomVocabularyTerm&) const = default;
};

class CustomVocabularyError : public std::runtime_error {
 public:
  enum class Kind { readFailed, decodingFailed };
  static CustomVocabularyError readFailed(const std::filesystem::path& file, const std::string& reason) {
    return {Kind::readFailed, "Cannot read vocabulary file " + file.string() + ": " + reason};
  }
  static CustomVocabularyError decodingFailed(const std::string& reason) {
    return {Kind::decodingFailed, "Invalid vocabulary JSON: " + reason};
  }
  Kind kind() const noexcept { return kind_; }

 private:
  CustomVocabularyError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// The JSON form. Decoding keeps absent values absent (nulls count as absent) and ignores unknown
// keys; numbers must fit a 32-bit float, "minTermLength" and token ids must be whole numbers.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<int64_t> minTermLength;

  bool operator==(const CustomVocabularyConfig&) const = default;
  // Throws CustomVocabularyError::decodingFailed.
  static CustomVocabularyConfig fromJson(std::string_view json);
  // "terms" and "text" always, optional values only when present.
  std::string toJson() const;
};

struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;  // in source order, neither de-duplicated nor sorted
  float alpha = ContextBiasingConstants::defaultAlpha;
  float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
  float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
  int64_t minTermLength = 3;  // terms with fewer characters are neither spotted nor rescored

  bool operator==(const CustomVocabularyContext&) const = default;

  // The ids a term is spotted and rescored with: its ctcTokenIds, else its tokenIds. None when
  // the chosen list is absent or empty, or the term is shorter than minTermLength (a skip
  // `debugLog` hears about at debug level).
  const std::vector<int64_t>* usableTokenIds(const CustomVocabularyTerm& term, const AppLogger* debugLog = nullptr) const;

  // A JSON vocabulary. Logs each term's clean-up warnings, and terms dropped as empty, at warning
  // level (category "CustomVocabulary"). Throws CustomVocabularyError.
  static CustomVocabularyContext load(const std::filesystem::path& file);
  // A plain-text vocabulary: one term per line, "term: alias, alias", lines starting with "#"
  // skipped, weight 10. Logs nothing. Throws CustomVocabularyError.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

  struct WithCtcModels;
  // Downloads (when missing) and loads the variant's CTC pair into its default folder, reads
  // `path` as a plain-text vocabulary and gives every term the CTC token ids of its text; terms
  // the tokenizer turns into nothing are dropped. Throws the errors of each step.
  static WithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant variant,
                                         const CtcModels::Options& options = {});

  // The parsers behind the loaders, for text already in memory. The plain-text one expects UTF-8,
  // as its loader checks; other bytes give terms, but not clean ones.
  static CustomVocabularyContext fromJson(std::string_view json);
  static CustomVocabularyContext fromSimpleFormat(std::string_view text);

  // Clean-up of one term: when it holds a control or format character, every character whose
  // first scalar is white space except U+0020 is removed. Returns the result and the warnings
  // "contains control characters", "contains diacritics - consider adding ASCII alias",
  // "contains numbers", "contains unusual characters" that apply, in that order.
  static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view term);
};

struct CustomVocabularyContext::WithCtcModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace corvane
