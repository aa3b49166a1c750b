#pragma once
// What the graph runner and the adapters share of ONNX Runtime: the process's environment,
// sessions opened with the same options, and the graph's tensors as it declares them. Included by
// this layer's sources only.

#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace platform::nn::detail {

// The environment every session of the process shares (made on first use, gone with the last).
std::shared_ptr<Ort::Env> sharedEnv();

// A session over a graph file, or over a graph's bytes whose external data lie in `folder`.
// Throws ModelError(kSessionFailed) naming `bundleName`. A `stepwise` graph (a decoder, run step
// after step at shapes that recur window after window) plans its runs' memory whatever its size.
std::unique_ptr<Ort::Session> openSession(Ort::Env& env, const std::filesystem::path& graph,
                                          const ModelConfiguration& configuration, const std::string& bundleName,
                                          bool stepwise = false);
std::unique_ptr<Ort::Session> openSession(Ort::Env& env, std::string_view bytes, const std::filesystem::path& folder,
                                          const ModelConfiguration& configuration, const std::string& bundleName);

// One run of `session`. Failures, and a run that returns fewer outputs than were asked for, are
// ModelError(kRunFailed) naming `bundleName`.
std::vector<Ort::Value> runSession(Ort::Session& session, const char* const* inputNames, const Ort::Value* inputs,
                                   std::size_t inputCount, const char* const* outputNames, std::size_t outputCount,
                                   const std::string& bundleName);
// The same with `outputs` (one per output name) given: the run writes into those that hold a
// tensor and fills the empty ones.
void runSession(Ort::Session& session, const char* const* inputNames, const Ort::Value* inputs, std::size_t inputCount,
                const char* const* outputNames, std::vector<Ort::Value>& outputs, const std::string& bundleName);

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

// Checking a graph against what an adapter that runs it itself needs. Failures are
// ModelError(kGraphMismatch) naming the bundle.
class GraphCheck {
 public:
  GraphCheck(Ort::Session& session, std::string bundleName);
  const std::string& bundleName() const { return bundleName_; }
  [[noreturn]] void mismatch(const std::string& detail) const;
  bool hasInput(const std::string& name) const { return find(inputs_, name) != nullptr; }
  bool hasOutput(const std::string& name) const { return find(outputs_, name) != nullptr; }
  // Every required input (and overridable initializer) and every output, as the graph declares them.
  const std::vector<GraphTensorInfo>& inputs() const { return inputs_; }
  const std::vector<GraphTensorInfo>& outputs() const { return outputs_; }
  // The tensor as declared, after checking its element type and rank and every size `want`
  // fixes (-1: any) against the graph's fixed ones.
  const GraphTensorInfo& input(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                               const std::vector<int64_t>& want) const;
  const GraphTensorInfo& output(const std::string& name, std::vector<ONNXTensorElementDataType> elements,
                                const std::vector<int64_t>& want) const;
  // Fails on a required graph input that `known` does not accept.
  template <class Known>
  void onlyInputs(Known known) const {
    for (const auto& t : inputs_)
      if (!t.overridable && !known(t.name)) mismatch("the graph input \"" + t.name + "\" is not one this adapter feeds");
  }

 private:
  static const GraphTensorInfo* find(const std::vector<GraphTensorInfo>& list, const std::string& name);
  const GraphTensorInfo& check(const std::vector<GraphTensorInfo>& list, const char* what, const std::string& name,
                               const std::vector<ONNXTensorElementDataType>& elements,
                               const std::vector<int64_t>& want) const;
  std::string bundleName_;
  std::vector<GraphTensorInfo> inputs_;
  std::vector<GraphTensorInfo> outputs_;
};

// A graph output's shape after checking that it is a float32 tensor; `what` names it in errors
// (ModelError(kBadOutput) naming `bundleName`).
std::vector<int64_t> floatOutputShape(const Ort::Value& value, const std::string& bundleName, const std::string& what);

// "[1, 80, 3000]".
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace platform::nn::detail
