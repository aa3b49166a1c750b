#pragma once
// Text helpers the rescorer's translation units share (internal).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"

namespace corvane::rescorer_text {

using StringUtils::Characters;

// The similarity of two already lower-cased character sequences.
float similarity(const Characters& a, const Characters& b);
// The same, or 0 when it is certainly below `floor` (judged by the lengths alone, before the
// edit distance is computed). Every threshold the passes apply is at least their minimum
// similarity, so values below it decide nothing.
float similarityAtLeast(const Characters& a, const Characters& b, float floor);
// sqrt(shorter / longer), lengths in characters.
float lengthFactor(const Characters& a, const Characters& b);

// Pieces between single spaces, empty ones dropped.
std::vector<std::string> splitWords(std::string_view text);
std::string joined(std::span<const std::string> parts, std::string_view separator);

// Every term's normalised forms from one walk over the vocabulary: forms(term) is what
// buildNormalizedForms(term) gives, without scanning every term for the ones that share its
// lower-cased text (which made a pass quadratic in the terms).
class FormsIndex {
 public:
  explicit FormsIndex(const CustomVocabularyContext& vocabulary);
  std::vector<VocabularyRescorer::NormalizedForm> forms(const CustomVocabularyTerm& term) const;

 private:
  // The normalised aliases of the terms sharing one lower-cased text, in term order, empty ones
  // and repeats dropped.
  struct Group {
    std::vector<VocabularyRescorer::NormalizedForm> aliases;
    std::unordered_set<std::string> seen;
  };
  std::unordered_map<std::string, Group> groups_;
};

}  // namespace corvane::rescorer_text

namespace corvane {

// The vocabulary's normalised term texts, computed once per pass.
struct VocabularyRescorer::TermIndex {
  std::vector<std::string> normalized;
  std::vector<StringUtils::Characters> characters;
  std::vector<int64_t> wordCount;
  explicit TermIndex(const CustomVocabularyContext& vocabulary);
};

}  // namespace corvane
