#include <gtest/gtest.h>

#include "CorvaneAudio/Shared/StringUtils.hpp"

namespace corvane {
namespace {

TEST(StringUtils, LevenshteinKnownPairs) {
  struct Case {
    const char* a;
    const char* b;
    int64_t distance;
  };
  const Case cases[] = {
      {"", "abc", 3},
      {"abc", "", 3},
      {"", "", 0},
      {"Saturday", "Sunday", 3},
      {"flaw", "lawn", 2},
      {"abc", "acb", 2},  // a transposition costs two
      {"A", "a", 1},      // case matters
      {"\u00E9", "e\u0301", 0},          // composed and decomposed accents are one character
      {"caf\u00E9", "cafe\u0301s", 1},
      {"\u00E9", "e", 1},
      {"a\U0001F1EB\U0001F1F7b", "ab", 1},  // a flag is one character of two code points
      {"a\r\nb", "ab", 1},                  // so is CR LF
      {"\u4E2D\u6587", "\u4E2D", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance);
    EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance);
  }
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{2, 3, 4}), 2);
}

TEST(StringUtils, CharactersAreGraphemesOfTheComposedForm) {
  const StringUtils::Characters chars("e\u0301a\U0001F1EB\U0001F1F7");
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[0], "\u00E9");
  EXPECT_EQ(chars[2], "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(StringUtils::characterCount("Zo\u00EB"), 3u);
  EXPECT_EQ(StringUtils::characterCount(""), 0u);
  // Ill-formed bytes count as one replacement character each.
  EXPECT_EQ(StringUtils::levenshteinDistance("a\xFF", "a\xEF\xBF\xBD"), 0);
}

}  // namespace
}  // namespace corvane
