#pragma once
// The feature extractor's configuration a NeMo CTC export ships (preprocessor_config.json of the
// transformers layout, a ParakeetFeatureExtractor's), as the CTC log-mel adapter reads it: the
// number of mel bands ("feature_size"), and the framing our NeMo log-mel computes, which every
// other key it gives must agree with.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::nn {

// The band count. Throws ModelError(kBadDescriptor) naming `bundleName` for text that is not a
// JSON object, a band count outside [1, 256], or a key that asks for another front end.
int64_t nemoMelBands(std::string_view configText, const std::string& bundleName);

}  // namespace platform::nn
