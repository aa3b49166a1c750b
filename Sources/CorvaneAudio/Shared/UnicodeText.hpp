#pragma once
// The Unicode services the speech package's text handling needs (over ICU, kept out of this
// header): code point decoding, normal forms, locale-independent case mapping, grapheme
// boundaries and character classes. Texts are UTF-8; ill-formed bytes read as U+FFFD.
// Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::unicode_text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `i` and advances past it (an ill-formed sequence gives U+FFFD and
// advances over its maximal subpart).
char32_t next(std::string_view text, std::size_t& i);
void append(std::string& out, char32_t c);
std::vector<char32_t> codePoints(std::string_view text);

bool isAscii(std::string_view text);
bool isValidUtf8(std::string_view text);

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
// Full case mappings of the root locale ("İ" lower-cases to "i" + U+0307, "ß" upper-cases to "SS").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Byte offsets where user-perceived characters (extended grapheme clusters) start, followed by
// the text's length; just {0} for an empty text.
std::vector<uint32_t> graphemeBounds(std::string_view text);
// `text` without the code points at either end for which `strip` holds.
std::string_view trimmed(std::string_view text, bool (*strip)(char32_t));
// The first user-perceived character, or empty.
std::string_view firstCharacter(std::string_view text);

// Character classes of one code point.
bool isControl(char32_t c);          // general categories Cc and Cf
bool isWhiteSpace(char32_t c);       // the White_Space property
bool isLetterOrMark(char32_t c);     // L* and M*
bool isNonspacingMark(char32_t c);   // Mn
bool isDecimalDigit(char32_t c);     // Nd
bool isSpaceSeparator(char32_t c);   // Zs
bool isSeparator(char32_t c);        // Zs, Zl and Zp
bool isAlphanumeric(char32_t c);     // L*, M* and N*
bool isUppercase(char32_t c);        // the Uppercase property
bool isLowercase(char32_t c);        // the Lowercase property

}  // namespace corvane::unicode_text
