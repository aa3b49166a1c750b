#pragma once
// Adapters stand between published graphs and the features our callers expect, doing in code what
// a descriptor cannot (a front end the files lack, a transpose, a key-value cache behind a
// single-step contract). An adapter declares its model's features; the model checks the caller's
// inputs against them and handles output backings as for a plain graph. Included by this layer's
// sources only.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Platform/NeuralRuntime/ModelDescription.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace Ort {
struct Env;
}

namespace platform::nn::detail {

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  virtual const ModelDescription& description() const = 0;
  // `inputs` holds the declared inputs the caller gave, each of an allowed shape and of its
  // declared type's family. Returns the declared outputs in their order, in arrays of their own
  // (never an input's). May run on several threads at once. Throws ModelError.
  virtual std::vector<MultiArray> predict(const std::map<std::string, MultiArray>& inputs) const = 0;
};

// Opens `graph` and checks it against what the adapter needs. Throws ModelError (kSessionFailed,
// kGraphMismatch, kBadDescriptor) naming `bundleName`.
std::unique_ptr<const ModelAdapter> makeModelAdapter(const AdapterDescriptor& adapter, Ort::Env& env,
                                                     const std::filesystem::path& graph,
                                                     const ModelConfiguration& configuration,
                                                     const std::string& bundleName);

}  // namespace platform::nn::detail
