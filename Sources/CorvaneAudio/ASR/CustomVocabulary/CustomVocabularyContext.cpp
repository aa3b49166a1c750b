#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/VocabularyFiles.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"
#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace ut = unicode_text;
using Json = nlohmann::json;

namespace {

// A vocabulary of a thousand terms is some tens of kilobytes.
constexpr std::size_t kMaxVocabularyFileBytes = 16u * 1024 * 1024;
constexpr float kSimpleFormatWeight = 10.0f;

const AppLogger& vocabularyLogger() {
  static const AppLogger value("CustomVocabulary");
  return value;
}

// ----- JSON decoding -----

[[noreturn]] void fail(const std::string& reason) { throw CustomVocabularyError::decodingFailed(reason); }

// The value under `key`, or null when absent (null itself counts as absent).
const Json* optionalField(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

float decodeFloat(const Json& value, const std::string& where) {
  if (!value.is_number()) fail(where + " must be a number");
  const double d = value.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    fail(where + " does not fit a 32-bit float");
  return static_cast<float>(d);
}

int64_t decodeWhole(const Json& value, const std::string& where) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(where + " does not fit an integer");
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is the first double past the largest int64.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  fail(where + " must be a whole number");
}

std::optional<float> optionalFloat(const Json& object, const char* key, const std::string& where) {
  const Json* value = optionalField(object, key);
  return value ? std::optional(decodeFloat(*value, where + key)) : std::nullopt;
}

std::optional<std::vector<int64_t>> optionalWholeList(const Json& object, const char* key, const std::string& where) {
  const Json* value = optionalField(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) fail(where + key + " must be an array of integers");
  std::vector<int64_t> out;
  out.reserve(value->size());
  for (const Json& element : *value) out.push_back(decodeWhole(element, where + key + " element"));
  return out;
}

CustomVocabularyTerm decodeTerm(const Json& object, std::size_t index) {
  const std::string where = "terms[" + std::to_string(index) + "].";
  if (!object.is_object()) fail("terms[" + std::to_string(index) + "] must be an object");
  const Json* text = optionalField(object, "text");
  if (!text) fail(where + "text is missing");
  if (!text->is_string()) fail(where + "text must be a string");
  std::optional<std::vector<std::string>> aliases;
  if (const Json* list = optionalField(object, "aliases")) {
    if (!list->is_array()) fail(where + "aliases must be an array of strings");
    aliases.emplace();
    for (const Json& alias : *list) {
      if (!alias.is_string()) fail(where + "aliases must be an array of strings");
      aliases->push_back(alias.get<std::string>());
    }
  }
  return CustomVocabularyTerm(text->get<std::string>(), optionalFloat(object, "weight", where), std::move(aliases),
                              optionalWholeList(object, "tokenIds", where),
                              optionalWholeList(object, "ctcTokenIds", where));
}

// ----- JSON encoding -----

// The float's shortest decimal, so that 0.52f is written as 0.52 rather than 0.5199999809265137.
double shortestDecimal(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  double out = value;
  std::from_chars(text, result.ptr, out);
  return out;
}

nlohmann::ordered_json encodeTerm(const CustomVocabularyTerm& term) {
  nlohmann::ordered_json object;
  object["text"] = term.text;
  if (term.weight) object["weight"] = shortestDecimal(*term.weight);
  if (term.aliases) object["aliases"] = *term.aliases;
  if (term.tokenIds) object["tokenIds"] = *term.tokenIds;
  if (term.ctcTokenIds) object["ctcTokenIds"] = *term.ctcTokenIds;
  return object;
}

// ----- plain text -----

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
// What trimming a line removes: white space and newlines.
bool isLineSpace(char32_t c) { return ut::isSeparator(c) || c == 0x09 || isNewline(c); }
// What trimming a term or an alias removes: Zs and the tab.
bool isTermSpace(char32_t c) { return ut::isSpaceSeparator(c) || c == 0x09; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!isNewline(ut::next(text, i))) continue;
    if (at > lineStart) lines.push_back(text.substr(lineStart, at - lineStart));
    lineStart = i;
  }
  if (lineStart < text.size()) lines.push_back(text.substr(lineStart));
  return lines;
}

// Aliases cleaned like terms, warnings ignored; absent when none is left.
std::optional<std::vector<std::string>> cleanedAliases(const std::vector<std::string_view>& aliases) {
  std::vector<std::string> kept;
  for (std::string_view alias : aliases) {
    std::string clean = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
    if (!clean.empty()) kept.push_back(std::move(clean));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string readVocabularyFile(const fs::path& file) {
  try {
    return vocabulary_files::readWholeFile(file, kMaxVocabularyFileBytes);
  } catch (const std::exception& e) {
    throw CustomVocabularyError::readFailed(file, e.what());
  }
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int64_t>> tokenIds,
                                           std::optional<std::vector<int64_t>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(ut::lowercased(this->text)) {}

const std::vector<int64_t>* CustomVocabularyContext::usableTokenIds(const CustomVocabularyTerm& term,
                                                                   const AppLogger* debugLog) const {
  const auto characters = static_cast<int64_t>(StringUtils::characterCount(term.text));
  if (characters < minTermLength) {
    if (debugLog)
      debugLog->debug("  Skipping '" + term.text + "': too short (" + std::to_string(characters) + " < " +
                      std::to_string(minTermLength) + " chars)");
    return nullptr;
  }
  const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
  return ids && !ids->empty() ? &*ids : nullptr;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(std::string_view json) {
  Json document;
  try {
    document = Json::parse(json);
  } catch (const Json::exception& e) {
    fail(e.what());
  }
  if (!document.is_object()) fail("the document must be an object");
  CustomVocabularyConfig config;
  const Json* terms = optionalField(document, "terms");
  if (!terms) fail("terms is missing");
  if (!terms->is_array()) fail("terms must be an array");
  config.terms.reserve(terms->size());
  for (std::size_t i = 0; i < terms->size(); ++i) config.terms.push_back(decodeTerm((*terms)[i], i));
  config.alpha = optionalFloat(document, "alpha", "");
  config.minCtcScore = optionalFloat(document, "minCtcScore", "");
  config.minSimilarity = optionalFloat(document, "minSimilarity", "");
  config.minCombinedConfidence = optionalFloat(document, "minCombinedConfidence", "");
  if (const Json* length = optionalField(document, "minTermLength"))
    config.minTermLength = decodeWhole(*length, "minTermLength");
  return config;
}

std::string CustomVocabularyConfig::toJson() const {
  nlohmann::ordered_json document;
  if (alpha) document["alpha"] = shortestDecimal(*alpha);
  document["terms"] = nlohmann::ordered_json::array();
  for (const auto& term : terms) document["terms"].push_back(encodeTerm(term));
  if (minCtcScore) document["minCtcScore"] = shortestDecimal(*minCtcScore);
  if (minSimilarity) document["minSimilarity"] = shortestDecimal(*minSimilarity);
  if (minCombinedConfidence) document["minCombinedConfidence"] = shortestDecimal(*minCombinedConfidence);
  if (minTermLength) document["minTermLength"] = *minTermLength;
  return document.dump();
}

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(std::string_view term) {
  std::vector<std::string> warnings;
  const std::vector<char32_t> scalars = ut::codePoints(term);
  std::string result;
  if (std::any_of(scalars.begin(), scalars.end(), ut::isControl)) {
    warnings.emplace_back("contains control characters");
    const std::vector<uint32_t> bounds = ut::graphemeBounds(term);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const std::string_view character = term.substr(bounds[i], bounds[i + 1] - bounds[i]);
      std::size_t at = 0;
      const char32_t first = ut::next(character, at);
      if (first != U' ' && ut::isWhiteSpace(first)) continue;
      result += character;
    }
  } else {
    result = std::string(term);
  }
  const std::vector<char32_t> kept = ut::codePoints(ut::nfd(result));
  if (std::any_of(kept.begin(), kept.end(), ut::isNonspacingMark))
    warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  const std::vector<char32_t> resultScalars = ut::codePoints(result);
  if (std::any_of(resultScalars.begin(), resultScalars.end(), ut::isDecimalDigit))
    warnings.emplace_back("contains numbers");
  const auto usual = [](char32_t c) {
    return ut::isLetterOrMark(c) || ut::isSpaceSeparator(c) || c == U'\t' || c == U'-' || c == U'\'';
  };
  if (!std::all_of(resultScalars.begin(), resultScalars.end(), usual)) warnings.emplace_back("contains unusual characters");
  return {std::move(result), std::move(warnings)};
}

CustomVocabularyContext CustomVocabularyContext::fromJson(std::string_view json) {
  const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(json);
  const AppLogger& logger = vocabularyLogger();
  CustomVocabularyContext context;
  for (const CustomVocabularyTerm& term : config.terms) {
    auto [text, warnings] = sanitizeVocabularyTerm(term.text);
    if (!warnings.empty()) logger.warning("Term '" + term.text + "': " + join(warnings, ", "));
    if (text.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    std::optional<std::vector<std::string>> aliases;
    if (term.aliases) aliases = cleanedAliases(std::vector<std::string_view>(term.aliases->begin(), term.aliases->end()));
    context.terms.emplace_back(std::move(text), term.weight, std::move(aliases), term.tokenIds, term.ctcTokenIds);
  }
  context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
  context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
  context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
  context.minCombinedConfidence =
      config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
  context.minTermLength = config.minTermLength.value_or(3);
  return context;
}

CustomVocabularyContext CustomVocabularyContext::fromSimpleFormat(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark is no part of the first term
  CustomVocabularyContext context;
  for (std::string_view rawLine : splitLines(text)) {
    const std::string_view line = ut::trimmed(rawLine, isLineSpace);
    if (line.empty() || ut::firstCharacter(line) == "#") continue;
    const std::size_t colon = line.find(':');
    std::vector<std::string_view> aliases;
    if (colon != std::string_view::npos) {
      const std::string_view list = line.substr(colon + 1);
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view alias = ut::trimmed(list.substr(start, comma - start), isTermSpace);
        if (!alias.empty()) aliases.push_back(alias);
        start = comma + 1;
      }
    }
    std::string term = sanitizeVocabularyTerm(ut::trimmed(line.substr(0, colon), isTermSpace)).first;
    if (term.empty()) continue;
    context.terms.emplace_back(std::move(term), kSimpleFormatWeight, cleanedAliases(aliases));
  }
  return context;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) { return fromJson(readVocabularyFile(file)); }

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
  const std::string text = readVocabularyFile(file);
  if (!ut::isValidUtf8(text)) throw CustomVocabularyError::readFailed(file, "not UTF-8 text");
  return fromSimpleFormat(text);
}

CustomVocabularyContext::WithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                  CtcModelVariant variant,
                                                                                  const CtcModels::Options& options) {
  const fs::path folder = CtcModels::download(std::nullopt, variant, false, options);
  CtcModels models = CtcModels::load(folder, variant, options);
  const CustomVocabularyContext plain = loadFromSimpleFormat(fs::path(path));
  const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
  CustomVocabularyContext vocab;
  for (const CustomVocabularyTerm& term : plain.terms) {
    std::vector<int64_t> ids = tokenizer.encode(term.text);
    if (ids.empty()) continue;
    CustomVocabularyTerm kept = term;
    kept.ctcTokenIds = std::move(ids);
    vocab.terms.push_back(std::move(kept));
  }
  return {std::move(vocab), std::move(models)};
}

}  // namespace corvane
