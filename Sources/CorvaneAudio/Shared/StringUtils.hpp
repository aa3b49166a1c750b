#pragma once
// Unit-cost edit distance over user-perceived characters, as vocabulary boosting compares words
// and terms. Characters are extended grapheme clusters of the text's composed (NFC) form, so a
// precomposed "é" and "e" + U+0301 are one and the same character. Case matters.
//
// Texts are UTF-8; ill-formed bytes are read as U+FFFD. Everything here is thread-safe.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

namespace StringUtils {

// The characters of a text, split once so that repeated distances need not split again.
class Characters {
 public:
  Characters() = default;
  explicit Characters(std::string_view text);

  std::size_t size() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t i) const {
    return std::string_view(text_).substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
  }
  const std::string& text() const { return text_; }  // the composed form
  // Every character is one byte (plain ASCII without CR LF): the bytes are the characters.
  bool singleBytes() const { return text_.size() == size(); }

 private:
  std::string text_;
  std::vector<uint32_t> bounds_;  // character i is text_[bounds_[i], bounds_[i + 1])
};

// The number of user-perceived characters.
std::size_t characterCount(std::string_view text);

// Insertions, deletions and substitutions cost 1 (a transposition 2). Works on any two sequences
// with size() and indexing whose elements compare with ==; text goes to the string form below.
// Keeps two rows of the table.
template <class Sequence>
  requires(!std::is_convertible_v<const Sequence&, std::string_view>)
int64_t levenshteinDistance(const Sequence& a, const Sequence& b) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  if (m == 0) return static_cast<int64_t>(n);
  if (n == 0) return static_cast<int64_t>(m);
  // The passes compare millions of short words: keep the rows between calls.
  thread_local std::vector<int64_t> rows;
  rows.resize(2 * (n + 1));
  int64_t* previous = rows.data();
  int64_t* current = previous + n + 1;
  for (std::size_t j = 0; j <= n; ++j) previous[j] = static_cast<int64_t>(j);
  for (std::size_t i = 1; i <= m; ++i) {
    current[0] = static_cast<int64_t>(i);
    for (std::size_t j = 1; j <= n; ++j) {
      const int64_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[n];
}

int64_t levenshteinDistance(std::string_view a, std::string_view b);
// Characters already split; compares bytes when both are single-byte.
int64_t levenshteinDistance(const Characters& a, const Characters& b);

}  // namespace StringUtils

}  // namespace corvane
