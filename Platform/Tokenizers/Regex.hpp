#pragma once
// The split and replace patterns of tokenizer files, through ICU (internal).
//
// Patterns are written for Oniguruma; the shorthands whose sets differ in ICU are rewritten
// (`\s` is White_Space, `\w` letters, marks, decimal digits and connectors). A match that runs
// away (catastrophic backtracking) ends with TokenizerError(limit) instead of hanging.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tokenizers {

class Regex {
 public:
  // throws TokenizerError(invalidFile); `fastPath` allows a hand-written matcher for known patterns
  explicit Regex(std::string_view pattern, bool fastPath = true);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-empty matches in `text` as byte ranges [begin, end), left to right.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;
  // The same matches, one call each.
  void forEach(std::string_view text, const std::function<void(std::size_t, std::size_t)>& sink) const;
  std::string replaceAll(std::string_view text, std::string_view replacement) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Pool;
  std::string pattern_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<class WordScanner> scanner_;
};

// Escapes `text` so that it matches itself.
std::string regexQuote(std::string_view text);

}  // namespace platform::tokenizers
