#pragma once
// A loaded model bundle (`<Name>.mlmodelc/` holding coremldata.bin and the ONNX graph) and its
// predictions, run by ONNX Runtime on the CPU.
//
// Environment: ONNX Runtime keeps one environment per process whatever we do, and the callers
// load bundles from static helpers with no object to receive a runtime from. So the layer makes
// the environment on the first load and every model holds a reference to it; it goes away with
// the last model. Nothing else is shared between models.
//
// Threads: a Model is a handle (copies share the loaded graph) and is read-only after load;
// predictions may run on several threads at once. A ModelState and the arrays passed in belong
// to one prediction at a time.

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureProvider.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Platform/NeuralRuntime/ModelDescription.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform::nn {

struct PredictionOptions {
  // Output name -> caller array the output is written into (through the array's strides and
  // type). The backing may be an input of the same prediction: outputs are computed into
  // scratch memory first. The result then holds the backing array itself under that name.
  // Names the model does not output are ignored. A backing whose element count differs from
  // the output's fails with kBadOutput.
  std::map<std::string, MultiArray> outputBackings;
};

namespace detail {
class AdapterState;
}

// The state tensors of one stateful sequence (a decoder's cache, say), zero at creation. Each
// prediction that uses the state reads them as inputs and replaces their contents with the
// model's new values. A model whose adapter keeps its own state (a decoder shim over a published
// graph that owns its key-value cache) holds that instead, with no tensors: a fresh ModelState is
// then an empty cache, and it is freed with the ModelState.
class ModelState {
 public:
  ModelState(ModelState&&) noexcept = default;
  ModelState& operator=(ModelState&&) noexcept = default;
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  std::vector<std::string> names() const;
  // The live tensor of a state (writes change the state); throws kBadArray for an unknown name.
  MultiArray multiArray(const std::string& name) const;

 private:
  friend class Model;
  ModelState() = default;
  const void* model_ = nullptr;  // the loaded graph this state belongs to
  std::map<std::string, MultiArray> tensors_;
  std::shared_ptr<detail::AdapterState> adapter_;  // a stateful adapter's
};

class Model;
struct BundleDescriptor;
Model loadGraphFromBytes(const std::string& bytes, const std::filesystem::path& folder, const std::string& name,
                         ModelDescription description, const ModelConfiguration& configuration);
Model loadBundle(BundleDescriptor descriptor, const std::filesystem::path& folder, const std::string& name,
                 const ModelConfiguration& configuration);
Model loadGraphFile(const std::filesystem::path& graph, const std::string& name, ModelDescription description,
                    const ModelConfiguration& configuration);

class Model {
 public:
  // Loads a bundle folder. Throws ModelError: kBundleMissing, kGraphMissing (no graph file, as in
  // another platform's compiled bundle), kBadDescriptor, kSessionFailed, kGraphMismatch.
  static Model load(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {});

  // Checks a model package folder (same layout as a bundle) and copies it to a fresh temporary
  // folder as `<stem>.mlmodelc`, whose path it returns. The caller moves or deletes the copy.
  static std::filesystem::path compileModel(const std::filesystem::path& package);

  const ModelDescription& modelDescription() const;
  const ModelConfiguration& configuration() const;
  const std::filesystem::path& bundlePath() const;

  // Runs the model once. Reads only the declared inputs (others are ignored); the result holds
  // the declared outputs in their fixed order. Input arrays may have any strides and any type of
  // the same family (floating point or integer) as the declared one. Throws ModelError.
  DictionaryFeatureProvider prediction(const FeatureProvider& input, const PredictionOptions& options = {}) const;
  // The same with a state: its tensors are read as inputs and updated from the outputs.
  DictionaryFeatureProvider prediction(const FeatureProvider& input, ModelState& state,
                                       const PredictionOptions& options = {}) const;
  // Runs on a background thread. The input features are taken (as array handles) before the
  // call returns, so the provider itself need not outlive it; the arrays must stay unchanged
  // until the future is ready. Errors arrive through the future.
  std::future<DictionaryFeatureProvider> predictionAsync(const FeatureProvider& input,
                                                         const PredictionOptions& options = {}) const;
  // One result per input, in order. Output backings apply to every item, so leave them empty
  // unless the batch has one element.
  std::vector<DictionaryFeatureProvider> predictions(std::span<const FeatureProvider* const> batch,
                                                     const PredictionOptions& options = {}) const;
  std::vector<DictionaryFeatureProvider> predictions(std::span<const DictionaryFeatureProvider> batch,
                                                     const PredictionOptions& options = {}) const;

  // A fresh state for a stateful model (zero tensors of the declared state shapes, or the
  // adapter's fresh state).
  ModelState makeState() const;

 private:
  friend Model loadGraphFromBytes(const std::string& bytes, const std::filesystem::path& folder,
                                  const std::string& name, ModelDescription description,
                                  const ModelConfiguration& configuration);
  friend Model loadBundle(BundleDescriptor descriptor, const std::filesystem::path& folder, const std::string& name,
                          const ModelConfiguration& configuration);
  friend Model loadGraphFile(const std::filesystem::path& graph, const std::string& name, ModelDescription description,
                             const ModelConfiguration& configuration);
  struct Impl;
  // Opens the graph file, or the graph bytes (external data in the bundle folder), and checks the
  // descriptor against it.
  static Model open(std::shared_ptr<Impl> impl, const std::filesystem::path& graphPath, const std::string* bytes);
  explicit Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::nn
