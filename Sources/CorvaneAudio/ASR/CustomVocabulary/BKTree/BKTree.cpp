#include "CorvaneAudio/ASR/CustomVocabulary/BKTree/BKTree.hpp"

#include <algorithm>

#include "CorvaneAudio/Shared/StringUtils.hpp"
#include "CorvaneAudio/Shared/UnicodeText.hpp"

namespace corvane {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) {
  nodes_.reserve(terms.size());
  for (const CustomVocabularyTerm& term : terms) {
    const std::size_t added = nodes_.size();
    nodes_.push_back({term, term.textLowercased, StringUtils::Characters(term.textLowercased), {}});
    if (added == 0) continue;
    // Walk down by distance, without recursion: a chain of terms can be as deep as the list.
    std::size_t at = 0;
    for (;;) {
      const int64_t d = StringUtils::levenshteinDistance(nodes_[added].characters, nodes_[at].characters);
      auto& children = nodes_[at].children;
      const auto child = std::find_if(children.begin(), children.end(), [d](const auto& c) { return c.first == d; });
      if (child == children.end()) {
        children.emplace_back(d, added);
        break;
      }
      at = child->second;
    }
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int64_t maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty() || maxDistance < 0) return results;
  const StringUtils::Characters q(unicode_text::lowercased(query));
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const int64_t d = StringUtils::levenshteinDistance(q, node.characters);
    if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
    for (const auto& [key, index] : node.children)
      if (key >= std::max<int64_t>(0, d - maxDistance) && key <= d + maxDistance) stack.push_back(index);
  }
  return results;
}

}  // namespace corvane
