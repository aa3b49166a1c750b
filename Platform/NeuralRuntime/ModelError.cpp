#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform::nn {

std::string_view Message(ModelErrc code) {
  switch (code) {
    case ModelErrc::kBundleMissing: return "The model bundle does not exist or is not a folder";
    case ModelErrc::kGraphMissing: return "The model bundle holds no ONNX graph";
    case ModelErrc::kBadDescriptor: return "The model bundle's descriptor is not valid";
    case ModelErrc::kGraphMismatch: return "The model graph does not match its descriptor";
    case ModelErrc::kSessionFailed: return "The model graph could not be loaded";
    case ModelErrc::kMissingInput: return "A required model input is missing";
    case ModelErrc::kBadInput: return "A model input does not fit the model";
    case ModelErrc::kBadOutput: return "A model output cannot be delivered";
    case ModelErrc::kRunFailed: return "The model failed to run";
    case ModelErrc::kBadArray: return "The multi-array's shape, strides or index is not valid";
  }
  return "Unknown neural runtime error";
}

}  // namespace platform::nn
