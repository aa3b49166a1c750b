#include "CorvaneAudio/ASR/CustomVocabulary/VocabularyBoosting.hpp"

#include <memory>

namespace corvane {

VocabularyBoosting VocabularyBoosting::make(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                            const VocabularyRescorer::Config& config) {
  auto spotter = std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<int64_t>(ctcModels.vocabulary.size()));
  auto rescorer = std::make_shared<const VocabularyRescorer>(
      VocabularyRescorer::create(*spotter, vocabulary, config, ctcModels.tokenizerDirectory()));
  return {[spotter](const std::vector<float>& samples, const CustomVocabularyContext& v) {
            return spotter->spotKeywordsWithLogProbs(samples, v, std::nullopt);
          },
          [rescorer](const VocabularyRescorer::Arguments& arguments) { return rescorer->ctcTokenRescore(arguments); }};
}

}  // namespace corvane
