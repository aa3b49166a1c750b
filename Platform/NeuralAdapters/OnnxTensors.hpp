#pragma once
// Reading the constants an ONNX graph file holds (initializers, Constant nodes), for the code that
// takes numbers out of a published graph. The files come from outside: sizes are checked against
// the data before anything is allocated. Included by this layer's sources only.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::nn::detail {

// The product of the tensor's sizes; std::runtime_error naming `what` for a negative size or a
// count above `limit`.
int64_t tensorElementCount(const onnx::TensorProto& tensor, const std::string& what, int64_t limit);

// The values of a float16, float32 or float64 constant stored in the graph file itself, as
// float32; std::runtime_error naming `what` for another type, data kept outside the file, more
// than `limit` values, or data that does not fit the shape.
std::vector<float> tensorFloats(const onnx::TensorProto& tensor, const std::string& what, int64_t limit);

}  // namespace platform::nn::detail
