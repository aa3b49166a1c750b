#pragma once
// The feature extractor's configuration a Whisper export ships (preprocessor_config.json), as the
// log-mel adapter reads it: the number of mel bands ("feature_size"), and the framing our log-mel
// computes, which every other key it gives must agree with.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::nn {

// The band count. Throws ModelError(kBadDescriptor) naming `bundleName` for text that is not a
// JSON object, a band count outside [1, 512], or a key that asks for another front end.
int64_t whisperMelBands(std::string_view configText, const std::string& bundleName);

}  // namespace platform::nn
