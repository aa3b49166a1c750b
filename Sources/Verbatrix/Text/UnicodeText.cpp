#include "Verbatrix/Text/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace verbatrix::text {

namespace {

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isWhitespace(UChar32 c) {
  return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <class Predicate>
std::string_view trim(std::string_view text, Predicate drop) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !drop(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !drop(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The boundaries of user-perceived characters, as byte offsets of the UTF-8 text.
std::vector<size_t> characterStarts(std::string_view text) {
  std::vector<size_t> starts;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    for (size_t i = 0; i < text.size(); ++i) starts.push_back(i);
    return starts;
  }
  it->setText(ut, status);
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE && static_cast<size_t>(p) < text.size(); p = it->next())
    starts.push_back(static_cast<size_t>(p));
  utext_close(ut);
  return starts;
}

std::string displayLanguage(const std::string& code) {
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[128];
  const int32_t length = uloc_getDisplayLanguage(code.c_str(), "en", buffer, 128, &status);
  if (U_FAILURE(status) || length <= 0 || length > 128) return {};
  std::string out;
  icu::UnicodeString(buffer, length).toUTF8String(out);
  return out;
}

}  // namespace

std::string_view trimBlanks(std::string_view text) { return trim(text, isBlank); }
std::string_view trimWhitespace(std::string_view text) { return trim(text, isWhitespace); }
bool isAllWhitespace(std::string_view text) { return trimWhitespace(text).empty(); }

std::string lowercased(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::size_t characterCount(std::string_view text) { return characterStarts(text).size(); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto piece : split(text, " "))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

std::optional<int64_t> signedInteger(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (negative || (!text.empty() && text.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes the minus sign itself, so the most negative value parses as well.
  const char* from = negative ? text.data() : digits.data();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(from, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return join(split(text, from), to);
}

std::string_view trimPunctuation(std::string_view text) { return trim(text, [](UChar32 c) { return u_ispunct(c); }); }

bool isTwoLetters(std::string_view text) {
  const auto starts = characterStarts(text);
  if (starts.size() != 2) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (size_t k = 0; k < 2; ++k) {
    const int32_t end = k == 0 ? static_cast<int32_t>(starts[1]) : n;
    bool first = true;
    // A letter may carry combining marks; anything else makes it no letter.
    for (int32_t i = static_cast<int32_t>(starts[k]); i < end; first = false) {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      if (c < 0 || (first ? !u_isalpha(c) : !(U_GET_GC_MASK(c) & U_GC_M_MASK))) return false;
    }
  }
  return true;
}

std::string englishLanguageName(const std::string& code) {
  const std::string name = displayLanguage(code);
  return isKnownLanguage(code) ? name : code;
}

bool isKnownLanguage(const std::string& code) {
  const std::string name = displayLanguage(code);
  return !name.empty() && lowercased(name) != lowercased(code);
}

}  // namespace verbatrix::text
