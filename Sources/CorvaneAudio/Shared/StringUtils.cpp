#include "CorvaneAudio/Shared/StringUtils.hpp"

#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane::StringUtils {

Characters::Characters(std::string_view text)
    : text_(unicode_text::nfc(text)), bounds_(unicode_text::graphemeBounds(text_)) {}

std::size_t characterCount(std::string_view text) { return unicode_text::graphemeBounds(text).size() - 1; }

namespace {

struct Bytes {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  char operator[](std::size_t i) const { return text[i]; }
};

struct Graphemes {
  const Characters& characters;
  std::size_t size() const { return characters.size(); }
  std::string_view operator[](std::size_t i) const { return characters[i]; }
};

}  // namespace

int64_t levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(Characters(a), Characters(b));
}

int64_t levenshteinDistance(const Characters& a, const Characters& b) {
  if (a.singleBytes() && b.singleBytes()) return levenshteinDistance(Bytes{a.text()}, Bytes{b.text()});
  return levenshteinDistance(Graphemes{a}, Graphemes{b});
}

}  // namespace corvane::StringUtils
