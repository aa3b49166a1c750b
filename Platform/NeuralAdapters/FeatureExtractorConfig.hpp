#pragma once
// The feature extractor's configuration an export of the transformers layout ships
// (preprocessor_config.json), as the log-mel adapters read it: the band count ("feature_size"),
// with every other key it gives that our front end fixes agreeing with what that front end
// computes. A configuration that says otherwise wants another front end.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::nn {

struct FeatureExtractorRule {
  std::string extractorType;  // "feature_extractor_type", when given
  int64_t maxBands = 0;
  std::vector<std::pair<std::string, double>> fixed;  // key, the value our front end computes with
};

// The band count. Throws ModelError(kBadDescriptor) naming `bundleName` for text that is not a
// JSON object, a band count outside [1, rule.maxBands], or a key that asks for another front end.
int64_t featureExtractorBands(std::string_view configText, const std::string& bundleName,
                              const FeatureExtractorRule& rule);

}  // namespace platform::nn
