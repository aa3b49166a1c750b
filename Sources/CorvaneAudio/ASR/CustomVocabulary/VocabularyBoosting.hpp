#pragma once
// The two steps a streaming recognizer runs on a result once a vocabulary is configured, made
// from one configuration: spotting the vocabulary in the audio (its CTC log-probabilities) and
// rescoring the recognised words against them. Held as values so that tests can script them.

#include <functional>
#include <vector>

#include "CorvaneAudio/ASR/CustomVocabulary/CtcKeywordSpotter.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace corvane {

struct VocabularyBoosting {
  // Throws what the spotter throws.
  std::function<CtcKeywordSpotter::SpotKeywordsResult(const std::vector<float>& audioSamples,
                                                      const CustomVocabularyContext& vocabulary)>
      spot;
  std::function<VocabularyRescorer::RescoreOutput(const VocabularyRescorer::Arguments& arguments)> rescore;

  // The CTC keyword spotter over `ctcModels`, whose blank is the class after their vocabulary, and
  // a rescorer with the pair's tokenizer running the pass its useBKTree picks. Throws the
  // tokenizer's load error.
  static VocabularyBoosting make(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                 const VocabularyRescorer::Config& config);
};

}  // namespace corvane
