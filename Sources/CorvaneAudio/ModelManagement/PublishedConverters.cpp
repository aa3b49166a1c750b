#include "CorvaneAudio/ModelManagement/PublishedConverters.hpp"

namespace corvane {

const platform::modelhub::PublishedConverters& publishedConverters() {
  static const platform::modelhub::PublishedConverters converters = [] {
    platform::modelhub::PublishedConverters all = platform::modelhub::builtinConverters();
    // A family whose published files need converting adds {"<name>", &convert...} here.
    return all;
  }();
  return converters;
}

}  // namespace corvane
