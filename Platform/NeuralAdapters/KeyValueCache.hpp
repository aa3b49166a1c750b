#pragma once
// What the adapters that run a published decoder step after step share: its key-value cache as
// the graph passes it, kept between the steps of one sequence, and the checks a step must pass to
// continue that sequence.
//
// A published decoder takes its cache as "past" graph inputs and returns it, grown by the positions
// it was fed, as "present" outputs. Exporters lay it out differently: a key and a value
// [1, H, L, hd] per layer (Whisper's and most language models'), or every layer's in one tensor
// [2 N, 1, H, L, hd]. A CacheLayout names the tensors and fixes their sizes but L; a KeyValueCache
// holds one sequence's tensors and their length L. Neither locks: their owner does. Included by
// this layer's sources only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Platform/NeuralRuntime/OrtSupport.hpp"

namespace platform::nn::detail {

// One cached tensor: the graph input that takes what it held, the output that gives it back grown.
struct CacheTensor {
  std::string past;
  std::string present;
};

// How many consecutive layers 0, 1, ... the graph has an input `pastName(layer)` for (at most `max`).
int64_t countLayers(const GraphCheck& graph, const std::function<std::string(int64_t layer)>& pastName, int64_t max);

class CacheLayout {
 public:
  CacheLayout() = default;

  // The layout of `tensors` as the graph declares the first one's past input: float32 of rank
  // `rank`, the positions along `sequenceAxis`, a batch of one along `batchAxis`, every other size
  // fixed by the graph. Then every tensor's past input and present output must have those sizes.
  // Failures name the tensor and what differs (GraphCheck::mismatch).
  static CacheLayout fromGraph(const GraphCheck& graph, std::vector<CacheTensor> tensors, std::size_t rank,
                               std::size_t sequenceAxis, std::size_t batchAxis);

  const std::vector<CacheTensor>& tensors() const { return tensors_; }
  // A tensor's sizes at `length` positions.
  std::vector<int64_t> shape(int64_t length) const;
  // The size of one axis (not the sequence's).
  int64_t size(std::size_t axis) const { return dims_.at(axis); }
  std::size_t sequenceAxis() const { return sequenceAxis_; }
  // Floats of every tensor together per position.
  int64_t valuesPerPosition() const;
  bool isPast(const std::string& graphInput) const;

 private:
  std::vector<CacheTensor> tensors_;
  std::vector<int64_t> dims_;  // the sequence axis holds 0
  std::size_t sequenceAxis_ = 0;
};

// One sequence's cache: the present tensors of its last step, `length` positions each.
class KeyValueCache {
 public:
  explicit KeyValueCache(const CacheLayout& layout) : layout_(&layout) {}

  int64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Forgets every position.
  void reset();
  // Makes the next step continue at `position`: ModelError(kBadInput) naming `bundleName` when it
  // lies past the positions held (a gap), and an earlier one cuts the cache back to it (a retry
  // from there).
  void seek(int64_t position, const std::string& bundleName);
  // Appends the past inputs' names and values (views over the cache, valid until it next changes)
  // for a run; empty tensors while the cache is empty.
  void feed(std::vector<const char*>& names, std::vector<Ort::Value>& values);
  // Appends the present outputs' names a run is to return.
  void request(std::vector<const char*>& names) const;
  // Appends the present outputs' names with views over the cache's own tensors for the run to
  // write them into (not while the cache is empty): for a cache the graph passes through unchanged,
  // as its own tensors, the runtime then has nothing to copy. Only for a graph seen to return them
  // in the cache's shapes (passesThrough): the runtime refuses a bound output of another shape.
  void bindUnchanged(std::vector<const char*>& names, std::vector<Ort::Value>& values);
  // Whether outputs[first ...] are float tensors of the cache's own shapes, as a graph that passes
  // it through returns them.
  bool passesThrough(const std::vector<Ort::Value>& outputs, std::size_t first) const;
  // Checks that outputs[first ...] are the cache grown by `added` positions: ModelError(kBadOutput)
  // naming `bundleName` otherwise. A caller that keeps several caches checks them all before it
  // adopts any.
  void check(const std::vector<Ort::Value>& outputs, std::size_t first, int64_t added, const std::string& bundleName) const;
  // Checks and then takes them as the cache; a failed check leaves it unchanged.
  void adopt(std::vector<Ort::Value>& outputs, std::size_t first, int64_t added, const std::string& bundleName);
  // Tensor i of the layout (not while the cache is empty).
  const Ort::Value& tensor(std::size_t i) const { return tensors_.at(i); }

 private:
  // A tensor over tensor i's memory.
  Ort::Value view(std::size_t i);

  const CacheLayout* layout_;
  std::vector<Ort::Value> tensors_;  // empty while length_ is 0
  int64_t length_ = 0;
};

// The published graphs attend to every earlier position, whatever a mask says. So an additive mask
// row must allow (hold nothing below -1 at) each of its positions 0 ... `through`; this gives the
// first one it hides, if any. The row starts at flat element `offset` of `mask`.
std::optional<int64_t> firstHiddenPosition(const MultiArray& mask, int64_t offset, int64_t through);

}  // namespace platform::nn::detail
