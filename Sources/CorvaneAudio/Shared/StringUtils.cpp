#include "CorvaneAudio/Shared/StringUtils.hpp"

#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane::StringUtils {

Characters::Characters(std::string_view text)
    : text_(unicode_text::nfc(text)), bounds_(unicode_text::graphemeBounds(text_)) {}

std::size_t characterCount(std::string_view text) { return unicode_text::graphemeBounds(text).size() - 1; }

int64_t levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(Characters(a), Characters(b));
}

}  // namespace corvane::StringUtils
