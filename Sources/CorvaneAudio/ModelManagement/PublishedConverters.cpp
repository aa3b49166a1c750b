#include "CorvaneAudio/ModelManagement/PublishedConverters.hpp"

#include "CorvaneAudio/Diarizer/Offline/Core/PldaParameters.hpp"
#include "CorvaneAudio/ModelManagement/TokenizerVocabulary.hpp"

namespace corvane {

const platform::modelhub::PublishedConverters& publishedConverters() {
  static const platform::modelhub::PublishedConverters converters = [] {
    platform::modelhub::PublishedConverters all = platform::modelhub::builtinConverters();
    // A family whose published files need converting adds {"<name>", &convert...} here.
    all.emplace("plda-psi", &pldaParametersFromPublished);
    all.emplace("tokenizer-vocabulary-json", &idVocabularyFromTokenizer);
    return all;
  }();
  return converters;
}

}  // namespace corvane
