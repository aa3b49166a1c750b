#pragma once
// The recurrent states of a published streaming graph (a decoder's caches, a convolution's last
// frames, step counters), as the graph declares them: each is fed as an input and comes back
// under an output of the same type and rank. Adapters that keep such states, or hand them to
// their callers as float32 arrays, read them from the graph at load and check what comes back.
// Included by this layer's sources only.

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {

struct GraphState {
  std::string input;   // "state_3"
  std::string output;  // "out_state_3"
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::vector<int64_t> dims;  // -1 where the graph leaves a size open
};

// "float32 [2, 1, 1000, 16, 64]" ("?" for an open size).
std::string describeState(const GraphState& state);
bool isFloatingState(const GraphState& state);

// The state fed as `input`, whose next value comes back as "out_" + input: a tensor of floating
// point, integer or boolean elements, the output of the same element type and rank with the same
// fixed sizes. ModelError(kGraphMismatch) naming what differs.
GraphState readState(const GraphCheck& graph, const std::string& input);
// Every graph input "<prefix><i>" for i = 0, 1, ... up to the first that is missing.
std::vector<GraphState> readNumberedStates(const GraphCheck& graph, const std::string& prefix);

// A tensor over the memory of `value` (which must outlive it), to feed it without a copy.
Ort::Value viewOf(Ort::Value& value);

// A state's value before the first step: zero (false) elements, open sizes 0.
Ort::Value initialState(const GraphState& state);

// `array` (float elements of any type and strides) as a tensor of the state's element type and
// the array's shape. Integer states take whole finite values of their range, flags are true where
// the value is not 0. ModelError(kBadInput) naming `what`.
Ort::Value stateFromArray(const MultiArray& array, const GraphState& state, const std::string& what);

// The shape of a state the graph returned, after checking its element type and fixed sizes and
// bounding its size. ModelError(kBadOutput) naming `what`.
std::vector<int64_t> checkReturnedState(const Ort::Value& value, const GraphState& state, const std::string& what);

// A returned state as a float32 array: a float32 tensor is handed over without a copy (the array
// keeps it, and `owner`, alive), others are converted.
MultiArray floatArrayOf(Ort::Value value, std::shared_ptr<const void> owner);

}  // namespace platform::nn::detail
