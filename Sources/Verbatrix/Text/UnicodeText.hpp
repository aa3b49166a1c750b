#pragma once
// Unicode-aware string pieces the transcript and summary text rules are written in. Text is UTF-8;
// ill-formed bytes count as non-blank, non-letter characters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verbatrix::text {

// Blanks: the space separators (Zs) and the tab. Whitespace adds U+000A..U+000D, U+0085, U+2028
// and U+2029.
std::string_view trimBlanks(std::string_view text);
std::string_view trimWhitespace(std::string_view text);
bool isAllWhitespace(std::string_view text);

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);
// User-perceived characters (grapheme clusters).
std::size_t characterCount(std::string_view text);

// The non-empty pieces between U+0020 spaces; tabs and line breaks do not separate.
std::vector<std::string_view> words(std::string_view text);
inline std::size_t wordCount(std::string_view text) { return words(text).size(); }
// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// A decimal integer written as one optional "+" or "-" sign, then ASCII digits, nothing else;
// none when the text is not of that form or the value does not fit.
std::optional<int64_t> signedInteger(std::string_view text);

// The piece without punctuation (P*) at either end.
std::string_view trimPunctuation(std::string_view text);
// Exactly two user-perceived characters, both letters.
bool isTwoLetters(std::string_view text);
// The English name of a language code from the locale data ("de" -> "German"), or the code
// itself when the data knows no name for it.
std::string englishLanguageName(const std::string& code);
// Whether the locale data has a name for the code.
bool isKnownLanguage(const std::string& code);

}  // namespace verbatrix::text
