#pragma once
// Errors of the neural runtime. Every message detail names the bundle (or the array) at fault.

#include <string_view>

#include "Platform/Common/Error.hpp"

namespace platform::nn {

enum class ModelErrc {
  kBundleMissing,   // no folder at the bundle path
  kGraphMissing,    // the bundle has no graph file (a bundle of another platform's format, say)
  kBadDescriptor,   // coremldata.bin is not our JSON descriptor, or declares impossible shapes
  kGraphMismatch,   // the graph's inputs and outputs disagree with the descriptor
  kSessionFailed,   // ONNX Runtime refused the graph
  kMissingInput,    // a declared, non-optional input feature was not provided
  kBadInput,        // a provided input has the wrong type or a shape its constraint does not allow
  kBadOutput,       // the graph produced an output we cannot read (type, shape, backing mismatch)
  kRunFailed,       // ONNX Runtime failed while running the graph
  kBadArray,        // a multi-array's shape, strides or element index is not valid
};

std::string_view Message(ModelErrc code);

using ModelError = platform::Error<ModelErrc>;

}  // namespace platform::nn
