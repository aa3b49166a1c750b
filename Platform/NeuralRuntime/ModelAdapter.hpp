#pragma once
// Computation of our own that a bundle's descriptor names ("adapter": {"kind": ..., options})
// where a published graph alone cannot give the declared features: a feature front end the
// export leaves out, a pooling that takes weights, a projection derived from published
// parameters. The runtime checks the inputs against the descriptor before an adapter sees them,
// and the adapter's outputs against the declared outputs, exactly as it does for a graph; callers
// cannot tell the two apart.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"

namespace platform::nn {

class ModelAdapter {
 public:
  using Arrays = std::map<std::string, MultiArray>;
  virtual ~ModelAdapter() = default;
  // The declared inputs that were provided (an optional one may be absent) -> every declared
  // output. May run on several threads at once. Throws ModelError.
  virtual Arrays predict(const Arrays& inputs) const = 0;
};

struct AdapterContext {
  std::filesystem::path bundle;
  std::string bundleName;
  std::string graphFileName;  // the descriptor's "graph"; adapters without a graph ignore it
  std::string options;        // the descriptor's "adapter" object, JSON text
  ModelDescription description;
  ModelConfiguration configuration;

  // ModelError(code) whose detail names the bundle.
  [[noreturn]] void fail(ModelErrc code, const std::string& detail) const;
  // The declared feature `name` (input or output), or kBadDescriptor naming what is missing.
  const FeatureDescription& input(const std::string& name) const;
  const FeatureDescription& output(const std::string& name) const;
  // A file of the bundle, whole; kGraphMissing when absent, kBadDescriptor for a name that leaves
  // the bundle or a file above `maxBytes`.
  std::string readFile(const std::string& fileName, std::uintmax_t maxBytes) const;
  // Options of the "adapter" object; kBadDescriptor when present with another type.
  std::string textOption(const std::string& key, const std::string& fallback) const;
  double numberOption(const std::string& key, double fallback) const;
  bool flagOption(const std::string& key, bool fallback) const;
};

// A graph given as bytes (one cut out of a published file, say), loaded and checked under
// `description` as a bundle's graph is. Its external data resolve in `folder`. Throws ModelError.
Model loadGraphFromBytes(const std::string& bytes, const std::filesystem::path& folder, const std::string& name,
                         ModelDescription description, const ModelConfiguration& configuration);

namespace detail {
// The adapter of `kind` (ModelAdapters.cpp keeps the table); ModelError(kBadDescriptor) for a
// kind we do not know, and the adapter's own load errors.
std::shared_ptr<const ModelAdapter> makeAdapter(const std::string& kind, const AdapterContext& context);
}  // namespace detail

}  // namespace platform::nn
