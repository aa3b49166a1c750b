#pragma once
// An index of vocabulary terms by the edit distance of their lower-cased text, which finds every
// term within a distance of a query without comparing the query with every term. Built once,
// then read-only; searches are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneAudio/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"

namespace corvane {

class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;  // the term's key, its textLowercased
    int64_t distance = 0;        // between the lower-cased query and the key
  };

  BKTree() = default;
  // The same tree as inserting the terms one by one in order; duplicates are kept.
  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term within `maxDistance` of the lower-cased query (none for a negative distance), in
  // no particular order.
  std::vector<SearchResult> search(std::string_view query, int64_t maxDistance) const;

  bool isEmpty() const { return nodes_.empty(); }
  int64_t count() const { return static_cast<int64_t>(nodes_.size()); }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    StringUtils::Characters characters;  // of normalizedText, split once
    std::vector<std::pair<int64_t, std::size_t>> children;  // (distance, node index), distinct distances
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
};

}  // namespace corvane
