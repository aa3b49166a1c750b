#pragma once
// Errors of the architectures at run time and at weight conversion. Configuration problems are
// DecodingError (see Blocks/ConfigReader.hpp), so that loading reports them as decoding errors;
// a configuration that decodes but names a model that cannot be built is ModelConstructionError.

#include <stdexcept>
#include <string_view>

#include "Platform/Common/Error.hpp"

namespace parlance {

enum class LLMErrc {
  unsupportedGatingShape,  // a gated-delta step's decay is neither [B, H] nor [B, H, Dk]
  unsupportedMaskShape,    // a gated-delta step's mask has neither 1, 2 nor 3 axes
  cacheMismatch,           // a forward call got fewer caches than the model has layers
  incompleteCheckpoint,    // a tensor the conversion needs is missing (an expert of a stacked group)
  malformedCheckpoint,     // a tensor the conversion needs has a shape it cannot convert
  unrunnableConfiguration, // the model was built from sizes its forward pass cannot use (the detail names the key)
};

std::string_view Message(LLMErrc code);

using LLMError = platform::Error<LLMErrc>;

// An architecture refuses to build from its configuration ("Unknown layer type: conv"). The text
// is the architecture's own and the whole message: the factory passes the error on unchanged.
class ModelConstructionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace parlance
