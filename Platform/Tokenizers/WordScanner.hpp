#pragma once
// Hand-written matchers for the split patterns that almost every byte-level tokenizer uses (the
// GPT-2 one and the one with case-insensitive contractions and short digit runs). They give the
// same matches as the regex engine, much faster (internal).

#include <functional>
#include <optional>
#include <string_view>

namespace platform::tokenizers {

class WordScanner {
 public:
  // A scanner for `pattern` when it is one of the known patterns.
  static std::optional<WordScanner> forPattern(std::string_view pattern);
  // Calls `sink(begin, end)` for each match in `text`; the matches cover the text.
  void scan(std::string_view text, const std::function<void(std::size_t, std::size_t)>& sink) const;

 private:
  enum class Kind { gpt2, contractionsLetters };
  WordScanner(Kind kind, int maxDigits) : kind_(kind), maxDigits_(maxDigits) {}
  std::size_t matchAt(std::string_view text, std::size_t i) const;
  Kind kind_;
  int maxDigits_;
};

}  // namespace platform::tokenizers
