#pragma once
// What the graph runner and the adapters share of ONNX Runtime: the process's environment and
// sessions opened with the same options. Included by this layer's sources only.

#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace platform::nn::detail {

// The environment every session of the process shares (made on first use, gone with the last).
std::shared_ptr<Ort::Env> sharedEnv();

// A session over a graph file. Throws ModelError(kSessionFailed) naming `bundleName`.
std::unique_ptr<Ort::Session> openSession(Ort::Env& env, const std::filesystem::path& graph,
                                          const ModelConfiguration& configuration, const std::string& bundleName);

// A graph input (with `overridable`, an initializer a caller may override) or output as the
// graph declares it: dims -1 where a size is symbolic. `isTensor` is false for sequences and maps.
struct GraphTensorInfo {
  std::string name;
  bool isTensor = false;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  bool overridable = false;
};
std::vector<GraphTensorInfo> graphTensorInfo(Ort::Session& session, bool inputs);

// "[1, 80, 3000]".
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace platform::nn::detail
