#include "Platform/Tokenizers/WordScanner.hpp"

#include <unicode/uchar.h>

#include "Platform/Tokenizers/Unicode.hpp"

namespace platform::tokenizers {

namespace {

constexpr std::string_view kGpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kSingleDigits =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kTripleDigits =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

enum Class : unsigned char { letter, number, space, other };

Class classify(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return letter;
    if (c >= '0' && c <= '9') return number;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return space;
    return other;
  }
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  if (mask & U_GC_L_MASK) return letter;
  if (mask & U_GC_N_MASK) return number;
  if (unicode::isWhitespace(c)) return space;
  return other;
}

struct Cursor {
  std::string_view text;
  // Code point and class at byte `i`, and the byte after it.
  char32_t at(std::size_t i, std::size_t& next) const {
    next = i;
    return unicode::next(text, next);
  }
  Class classAt(std::size_t i, std::size_t& next) const { return classify(at(i, next)); }
  // End of the run of characters of class `k` starting at `i`.
  std::size_t run(std::size_t i, Class k) const {
    while (i < text.size()) {
      std::size_t next;
      if (classAt(i, next) != k) break;
      i = next;
    }
    return i;
  }
};

bool isNewline(char32_t c) { return c == '\r' || c == '\n'; }

}  // namespace

std::optional<WordScanner> WordScanner::forPattern(std::string_view pattern) {
  if (pattern == kGpt2) return WordScanner(Kind::gpt2, 0);
  if (pattern == kSingleDigits) return WordScanner(Kind::contractionsLetters, 1);
  if (pattern == kTripleDigits) return WordScanner(Kind::contractionsLetters, 3);
  return std::nullopt;
}

void WordScanner::scan(std::string_view text, const std::function<void(std::size_t, std::size_t)>& sink) const {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = matchAt(text, i);
    sink(i, end);
    i = end;
  }
}

std::size_t WordScanner::matchAt(std::string_view text, std::size_t i) const {
  const Cursor cur{text};
  std::size_t n1;
  const char32_t c = cur.at(i, n1);

  // Contractions: 's 't 're 've 'm 'll 'd (case-insensitive in the second kind).
  if (c == '\'' && n1 < text.size()) {
    const bool fold = kind_ == Kind::contractionsLetters;
    std::size_t n2;
    char32_t d = cur.at(n1, n2);
    if (fold) {
      if (d == 0x17F) d = 's';  // long s folds to s
      if (d < 0x80 && d >= 'A' && d <= 'Z') d = d - 'A' + 'a';
    }
    if (d == 's' || d == 't' || d == 'm' || d == 'd') return n2;
    if ((d == 'r' || d == 'v' || d == 'l') && n2 < text.size()) {
      std::size_t n3;
      char32_t e = cur.at(n2, n3);
      if (fold && e < 0x80 && e >= 'A' && e <= 'Z') e = e - 'A' + 'a';
      if ((d == 'r' && e == 'e') || (d == 'v' && e == 'e') || (d == 'l' && e == 'l')) return n3;
    }
  }

  const Class k = classify(c);
  if (kind_ == Kind::gpt2) {
    // ' ?\p{L}+', ' ?\p{N}+', ' ?[^\s\p{L}\p{N}]+'
    if (c == ' ' && n1 < text.size()) {
      std::size_t n2;
      const Class k2 = cur.classAt(n1, n2);
      if (k2 != space) return cur.run(n2, k2);
    }
    if (k != space) return cur.run(n1, k);
  } else {
    // '[^\r\n\p{L}\p{N}]?\p{L}+'
    if (k != letter && k != number && !isNewline(c) && n1 < text.size()) {
      std::size_t n2;
      if (cur.classAt(n1, n2) == letter) return cur.run(n2, letter);
    }
    if (k == letter) return cur.run(n1, letter);
    // '\p{N}{1,maxDigits}'
    if (k == number) {
      std::size_t end = n1;
      for (int count = 1; count < maxDigits_ && end < text.size(); ++count) {
        std::size_t next;
        if (cur.classAt(end, next) != number) break;
        end = next;
      }
      return end;
    }
    // ' ?[^\s\p{L}\p{N}]+[\r\n]*'
    auto othersThenNewlines = [&](std::size_t from) {
      std::size_t end = cur.run(from, other);
      while (end < text.size() && isNewline(static_cast<unsigned char>(text[end]))) ++end;
      return end;
    };
    if (c == ' ' && n1 < text.size()) {
      std::size_t n2;
      if (cur.classAt(n1, n2) == other) return othersThenNewlines(n2);
    }
    if (k == other) return othersThenNewlines(n1);
    // '\s*[\r\n]+': the whitespace run up to and including its last line break.
    const std::size_t runEnd = cur.run(i, space);
    std::size_t lastBreak = std::string_view::npos;
    for (std::size_t j = i; j < runEnd; ++j)
      if (isNewline(static_cast<unsigned char>(text[j]))) lastBreak = j;
    if (lastBreak != std::string_view::npos) return lastBreak + 1;
  }
  // '\s+(?!\S)' then '\s+': the whitespace run, less its last character when a non-space follows.
  const std::size_t runEnd = cur.run(i, space);
  if (runEnd == text.size()) return runEnd;
  std::size_t last = runEnd - 1;
  while (last > i && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  return last > i ? last : runEnd;
}

}  // namespace platform::tokenizers
