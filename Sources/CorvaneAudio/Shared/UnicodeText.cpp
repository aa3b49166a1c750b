#include "CorvaneAudio/Shared/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

#include "Platform/Common/Utf8.hpp"

namespace corvane::unicode_text {

namespace {

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// ICU takes lengths as int32_t; longer texts are not ours to handle in one piece.
void checkLength(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) throw std::length_error("text too long for Unicode processing");
}

// ICU's UTF-8 entry points pass ill-formed bytes through; ours promise U+FFFD.
std::string wellFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append(out, next(text, i));
  return out;
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  if (isAscii(text)) return std::string(text);
  checkLength(text);
  const std::string input = isValidUtf8(text) ? std::string(text) : wellFormed(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  if (U_SUCCESS(status)) normalizer->normalizeUTF8(0, piece(input), sink, nullptr, status);
  if (U_FAILURE(status)) return input;
  return out;
}

template <class Map>
std::string mapCase(std::string_view text, Map map) {
  checkLength(text);
  const std::string input = isValidUtf8(text) ? std::string(text) : wellFormed(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map("", 0, piece(input), sink, nullptr, status);
  if (U_FAILURE(status)) return input;
  return out;
}

int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

}  // namespace

char32_t next(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t index = static_cast<int64_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, index, length, c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void append(std::string& out, char32_t c) { platform::appendUtf8(out, c); }

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (next(text, i) == kReplacement && text.substr(at, i - at) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string nfc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }
std::string nfd(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFDInstance); }

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return mapCase(text, [](const char* locale, uint32_t options, icu::StringPiece src, icu::ByteSink& sink,
                          icu::Edits* edits, UErrorCode& status) {
    icu::CaseMap::utf8ToLower(locale, options, src, sink, edits, status);
  });
}

std::string uppercased(std::string_view text) {
  return mapCase(text, [](const char* locale, uint32_t options, icu::StringPiece src, icu::ByteSink& sink,
                          icu::Edits* edits, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper(locale, options, src, sink, edits, status);
  });
}

std::vector<uint32_t> graphemeBounds(std::string_view text) {
  std::vector<uint32_t> bounds;
  if (isAscii(text)) {
    // Every byte is a character except that CR LF is one.
    bounds.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;
      bounds.push_back(static_cast<uint32_t>(i));
    }
    bounds.push_back(static_cast<uint32_t>(text.size()));
    return bounds;
  }
  checkLength(text);
  // A break iterator is costly to make; each thread keeps one.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = iterator ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (utext && U_SUCCESS(status)) iterator->setText(utext, status);
  if (!utext || U_FAILURE(status)) {
    // Without ICU's rules every code point stands alone.
    if (utext) utext_close(utext);
    for (std::size_t i = 0; i < text.size(); next(text, i)) bounds.push_back(static_cast<uint32_t>(i));
    bounds.push_back(static_cast<uint32_t>(text.size()));
    return bounds;
  }
  for (int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next())
    bounds.push_back(static_cast<uint32_t>(at));
  // Keep no pointer into the caller's text once we return.
  iterator->setText(icu::UnicodeString());
  utext_close(utext);
  if (bounds.empty() || bounds.back() != text.size()) bounds.push_back(static_cast<uint32_t>(text.size()));
  return bounds;
}

std::string_view trimmed(std::string_view text, bool (*strip)(char32_t)) {
  while (!text.empty()) {
    std::size_t after = 0;
    if (!strip(next(text, after))) break;
    text.remove_prefix(after);
  }
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t after = begin;
    if (!strip(next(text, after)) || after != text.size()) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

std::string_view firstCharacter(std::string_view text) {
  if (text.empty()) return {};
  if (static_cast<unsigned char>(text[0]) < 0x80 && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80))
    return text.substr(0, text[0] == '\r' && text.size() > 1 && text[1] == '\n' ? 2 : 1);
  // Only the start matters: a character rarely runs past a few dozen bytes, but may.
  const std::vector<uint32_t> bounds = graphemeBounds(text);
  return text.substr(0, bounds.size() > 1 ? bounds[1] : text.size());
}

bool isControl(char32_t c) {
  const int8_t t = category(c);
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isLetterOrMark(char32_t c) {
  const uint32_t mask = U_MASK(category(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool isNonspacingMark(char32_t c) { return category(c) == U_NON_SPACING_MARK; }
bool isDecimalDigit(char32_t c) { return category(c) == U_DECIMAL_DIGIT_NUMBER; }
bool isSpaceSeparator(char32_t c) { return category(c) == U_SPACE_SEPARATOR; }
bool isSeparator(char32_t c) { return (U_MASK(category(c)) & U_GC_Z_MASK) != 0; }
bool isAlphanumeric(char32_t c) { return (U_MASK(category(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }
bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

}  // namespace corvane::unicode_text
