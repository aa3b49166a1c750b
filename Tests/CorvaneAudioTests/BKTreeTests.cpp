#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "CorvaneAudio/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"
#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane {
namespace {

using Hit = std::pair<std::string, int64_t>;  // (term text, distance)

std::vector<Hit> sorted(std::vector<Hit> hits) {
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::vector<Hit> hitsOf(const BKTree& tree, const std::string& query, int64_t maxDistance) {
  std::vector<Hit> hits;
  for (const auto& r : tree.search(query, maxDistance)) {
    EXPECT_EQ(r.normalizedText, r.term.textLowercased);
    hits.emplace_back(r.term.text, r.distance);
  }
  return sorted(std::move(hits));
}

TEST(BKTree, SearchEqualsABruteForceFilter) {
  std::mt19937 random(17);
  const std::string alphabet[] = {"a", "b", "c", "B", "\u00E9"};
  const auto word = [&](int maxLength) {
    std::string w;
    const int n = std::uniform_int_distribution<int>(0, maxLength)(random);
    for (int i = 0; i < n; ++i) w += alphabet[std::uniform_int_distribution<int>(0, 4)(random)];
    return w;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 60; ++i) terms.emplace_back(word(6));
    terms.push_back(terms.front());  // duplicates are kept
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), static_cast<int64_t>(terms.size()));
    for (int q = 0; q < 10; ++q) {
      const std::string query = word(7);
      for (int64_t maxDistance = 0; maxDistance <= 3; ++maxDistance) {
        std::vector<Hit> expected;
        const std::string lowered = unicode_text::lowercased(query);
        for (const auto& t : terms) {
          const int64_t d = StringUtils::levenshteinDistance(lowered, t.textLowercased);
          if (d <= maxDistance) expected.emplace_back(t.text, d);
        }
        SCOPED_TRACE(query + " within " + std::to_string(maxDistance));
        EXPECT_EQ(hitsOf(tree, query, maxDistance), sorted(expected));
      }
    }
  }
}

TEST(BKTree, EdgeCases) {
  const BKTree empty(std::vector<CustomVocabularyTerm>{});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0);
  EXPECT_TRUE(empty.search("anything", 3).empty());

  const BKTree tree({CustomVocabularyTerm("Verbatrix"), CustomVocabularyTerm("verbatrix"), CustomVocabularyTerm("Corvane")});
  EXPECT_EQ(hitsOf(tree, "VERBATRIX", 0), (std::vector<Hit>{{"Verbatrix", 0}, {"verbatrix", 0}}));
  EXPECT_EQ(hitsOf(tree, "corvan", 1), (std::vector<Hit>{{"Corvane", 1}}));
  EXPECT_TRUE(tree.search("verbatrix", -1).empty());
}

}  // namespace
}  // namespace corvane
