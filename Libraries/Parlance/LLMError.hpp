#pragma once
// Errors of the architectures at run time and at weight conversion. Configuration problems are
// DecodingError (see Blocks/ConfigReader.hpp), so that loading reports them as decoding errors;
// a configuration that decodes but names a model that cannot be built is ModelConstructionError.

#include <stdexcept>
#include <string>
#include <string_view>

namespace parlance {

enum class LLMErrc {
  unsupportedGatingShape,  // a gated-delta step's decay is neither [B, H] nor [B, H, Dk]
  unsupportedMaskShape,    // a gated-delta step's mask has neither 1, 2 nor 3 axes
  cacheMismatch,           // a forward call got fewer caches than the model has layers
  incompleteCheckpoint,    // a tensor the conversion needs is missing (an expert of a stacked group)
  malformedCheckpoint,     // a tensor the conversion needs has a shape it cannot convert
};

std::string_view Message(LLMErrc code);

// The code's sentence and the detail: "Unsupported gating shape [1, 2, 4, 8]" (the two shape codes
// name the shape directly), otherwise "<sentence>: <detail>".
class LLMError : public std::runtime_error {
 public:
  explicit LLMError(LLMErrc code, const std::string& detail = {});
  LLMErrc code() const noexcept { return code_; }

 private:
  LLMErrc code_;
};

// An architecture refuses to build from its configuration ("Unknown layer type: conv"). The text
// is the architecture's own and the whole message: the factory passes the error on unchanged.
class ModelConstructionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace parlance
