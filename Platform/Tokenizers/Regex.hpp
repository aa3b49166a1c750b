#pragma once
// The split and replace patterns of tokenizer files, through ICU (internal).
//
// Patterns are written for Oniguruma; the shorthands whose sets differ in ICU are rewritten
// (`\s` is White_Space, `\w` letters, marks, decimal digits and connectors). A match that runs
// away (catastrophic backtracking) ends with TokenizerError(limit) instead of hanging.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tokenizers {

class Regex {
 public:
  explicit Regex(std::string_view pattern);  // throws TokenizerError(invalidFile)
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-empty matches in `text` as byte ranges [begin, end), left to right.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view replacement) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Pool;
  std::string pattern_;
  std::unique_ptr<Pool> pool_;
};

// Escapes `text` so that it matches itself.
std::string regexQuote(std::string_view text);

}  // namespace platform::tokenizers
