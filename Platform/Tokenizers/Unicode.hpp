#pragma once
// UTF-8 and Unicode helpers shared by the tokenizer components (internal).

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::tokenizers::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and advances past it; an ill-formed sequence gives U+FFFD and
// advances over its maximal subpart (as WHATWG and most decoders do).
char32_t next(std::string_view s, std::size_t& i);
// Byte length of the code point starting at `i` (1 for an ill-formed byte).
std::size_t length(std::string_view s, std::size_t i);
void append(std::string& out, char32_t c);
// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
bool valid(std::string_view bytes);
std::size_t countChars(std::string_view s);

bool isWhitespace(char32_t c);   // the White_Space property
bool isPunctuation(char32_t c);  // ASCII punctuation or a P* category
bool isControl(char32_t c);      // Cc/Cf/Co/Cn, less \t \n \r
bool isMark(char32_t c);         // Mn
bool isCjk(char32_t c);
bool isAlnum(char32_t c);        // letters, marks, numbers and '_' (word characters)

enum class Form { nfc, nfd, nfkc, nfkd };
std::string normalize(std::string_view s, Form form);
std::string lowercase(std::string_view s);

}  // namespace platform::tokenizers::unicode
