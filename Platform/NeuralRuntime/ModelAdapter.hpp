#pragma once
// Code of ours that a bundle's descriptor names ("adapter": {"kind": ..., options}) where a
// published graph alone cannot give the features our callers expect: a front end the export
// leaves out (a filter bank, Whisper's and NeMo's log-mel), a pooling that takes weights, a
// projection derived from published parameters, a transpose, a key-value cache behind a
// single-step contract, a streaming encoder's pre-cache joined onto its window, caches cut to their
// valid frames, a graph stepped over a longer chunk, a graph bound by position.
//
// An adapter declares its model's features, either those the descriptor lists (kinds whose
// features are the caller's contract: the filter bank, the pooling, the PLDA projection) or ones
// it derives from its files (Whisper's, whose widths and vocabulary only the graph knows; Silero's
// and the CTC pair's, whose sizes the graph or the export's configuration gives; their
// descriptors list none). The model checks the caller's inputs against them, checks the outputs'
// types, and handles output backings as for a plain graph: callers cannot tell the two apart.
// Included by this layer's sources (and the descriptor's fuzz target, for the option readers).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace Ort {
struct Env;
struct Session;
}  // namespace Ort

namespace platform::nn {

// A graph given as bytes (one cut out of a published file, say), loaded and checked under
// `description` as a bundle's graph is. Its external data resolve in `folder`. Throws ModelError.
// (loadBundle, declared with Model, loads a bundle from a descriptor given rather than read from
// `folder`: a stage described inside another bundle's descriptor.)
Model loadGraphFromBytes(const std::string& bytes, const std::filesystem::path& folder, const std::string& name,
                         ModelDescription description, const ModelConfiguration& configuration);
// The same for a graph file (its external data beside it), for adapters that wrap a whole graph.
Model loadGraphFile(const std::filesystem::path& graph, const std::string& name, ModelDescription description,
                    const ModelConfiguration& configuration);

namespace detail {

// What a stateful adapter keeps of one sequence between its predictions (a decoder shim's
// key-value cache): made fresh by makeState, held by the caller's ModelState.
class AdapterState {
 public:
  virtual ~AdapterState() = default;
};

class ModelAdapter {
 public:
  using Arrays = std::map<std::string, MultiArray>;
  virtual ~ModelAdapter() = default;
  virtual const ModelDescription& description() const = 0;
  // `inputs` holds the declared inputs the caller gave (an optional one may be absent), each of
  // an allowed shape and of its declared type's family. Returns the declared outputs in their
  // order, of their declared types, in arrays of their own (never an input's). May run on several
  // threads at once. Throws ModelError.
  virtual std::vector<MultiArray> predict(const Arrays& inputs) const = 0;

  // A stateful adapter returns a fresh state here (an empty cache) and is then predicted with one
  // of its states only, through the overload below; the model refuses a prediction without one.
  // Stateless adapters return null and never see that overload. A state serves one prediction at
  // a time, but different states may run at once.
  virtual std::unique_ptr<AdapterState> makeState() const { return nullptr; }
  virtual std::vector<MultiArray> predict(const Arrays& inputs, AdapterState& state) const;
};

// What an adapter is made from: its bundle, the descriptor's adapter object and features, and the
// process's environment for the sessions it opens.
struct AdapterContext {
  std::filesystem::path bundle;
  std::string bundleName;
  std::string graphFileName;  // the descriptor's "graph"; empty when it names none
  AdapterDescriptor adapter;
  ModelDescription declared;  // the descriptor's features; empty when it lists none
  ModelConfiguration configuration;
  std::shared_ptr<Ort::Env> env;

  // ModelError(code) whose detail names the bundle.
  [[noreturn]] void fail(ModelErrc code, const std::string& detail) const;
  // For kinds that derive their features: kBadDescriptor when the descriptor lists some.
  void requireNoDeclaredFeatures() const;
  // The declared feature `name` (input or output), or kBadDescriptor naming what is missing.
  const FeatureDescription& input(const std::string& name) const;
  const FeatureDescription& output(const std::string& name) const;

  // The path of the descriptor's "graph": kBadDescriptor when it names none, kGraphMissing when
  // the file is absent.
  std::filesystem::path graph() const;
  // A session over that graph, opened as the layer opens every session; `stepwise` for a graph run
  // step after step at shapes that recur (see openSession).
  std::unique_ptr<Ort::Session> openGraph(bool stepwise = false) const;
  // The graph's file whole, for adapters that read it themselves (see readFile).
  std::string readGraph(std::uintmax_t maxBytes) const;
  // A file of the bundle, whole; kGraphMissing when absent, kBadDescriptor for a name that leaves
  // the bundle or a file above `maxBytes`.
  std::string readFile(const std::string& fileName, std::uintmax_t maxBytes) const;

  // Options of the "adapter" object: the fallback when absent, kBadDescriptor when present with
  // another type. An integer option without a fallback is required; it must lie in [min, max].
  std::string textOption(const std::string& key, const std::string& fallback) const;
  double numberOption(const std::string& key, double fallback) const;
  bool flagOption(const std::string& key, bool fallback) const;
  int64_t integerOption(const std::string& key, std::optional<int64_t> fallback, int64_t min, int64_t max) const;
  // An array of [a, b] pairs of integers in [0, limit), at most `maxPairs` of them; empty when absent.
  std::vector<std::array<int64_t, 2>> integerPairsOption(const std::string& key, int64_t limit,
                                                         std::size_t maxPairs) const;
};

// Makes the adapter of one kind; throws its load errors.
using AdapterFactory = std::unique_ptr<const ModelAdapter> (*)(const AdapterContext& context);

// The table of kinds a descriptor may name. This layer knows no kind itself: the adapters' library
// above it (Platform/NeuralAdapters/AdapterKinds.cpp) fills the table before main runs, in every
// program that links that library. Registering a kind again replaces its factory. Safe from any
// thread.
void registerAdapterKind(const std::string& kind, AdapterFactory factory);
// The registered kinds, in name order.
std::vector<std::string> adapterKinds();

// The adapter the context's kind names; ModelError(kBadDescriptor) for a kind not registered, and
// the adapter's own load errors.
std::unique_ptr<const ModelAdapter> makeAdapter(const AdapterContext& context);

// A feature as adapters that derive their features declare them: a multi-array of a fixed shape,
// or (inputs) of the shapes `ranges` allows, one range per dimension, `shape` the default.
void declareFeature(ModelDescription& description, bool isInput, const std::string& name, MultiArrayDataType type,
                    std::vector<int64_t> shape, std::vector<SizeRange> ranges = {});

}  // namespace detail
}  // namespace platform::nn
