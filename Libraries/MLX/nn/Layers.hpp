#pragma once
// Built-in layers with MLX's parameter names and shapes, and model quantization.
//
//   Linear(in, out, bias)          weight [out, in], bias [out];      y = x W^T + b
//   Embedding(vocab, dims)         weight [vocab, dims];              rows for int ids; asLinear(x) = x W^T
//   RMSNorm(dims, eps)             weight [dims]
//   LayerNorm(dims, eps, affine)   weight, bias [dims]
//   Conv1d(in, out, k, ...)        weight [out, k, in / groups], bias [out]; x is [N, L, C]
//   RoPE(dims, traditional, base, scale)   no parameters
//   SwitchLinear(in, out, experts) weight [experts, out, in], bias [experts, out]; per-row expert
//   Quantized* forms hold weight (uint32), scales, biases (affine) and the unquantized bias; their
//   parameters are frozen (not trainable), as MLX freezes its quantized layers.
//
// quantize(model, filter) replaces every layer that has a quantized form and for which the filter
// answers (group size, bits, mode). A layer whose weight is still unallocated becomes a quantized
// layer with unallocated packed buffers of the right shapes (a checkpoint fills them); a loaded
// weight is quantized for real.

#include <functional>
#include <optional>

#include "MLX/Quantized.hpp"
#include "MLX/nn/Module.hpp"

namespace mlx::nn {

struct QuantizationSpec {
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::Affine;
};

// A layer with a group-quantized form.
class Quantizable {
 public:
  virtual ~Quantizable() = default;
  virtual std::shared_ptr<Module> toQuantized(const QuantizationSpec& spec) const = 0;
};

class Linear : public Module, public Quantizable {
 public:
  Linear(int64_t inputDims, int64_t outputDims, bool bias = true);
  std::string typeName() const override { return "Linear"; }
  virtual Array operator()(const Array& x) const;
  // (output dims, input dims) of the unquantized weight.
  virtual std::pair<int64_t, int64_t> shape() const { return {weight.shape(0), weight.shape(1)}; }
  std::shared_ptr<Module> toQuantized(const QuantizationSpec& spec) const override;

  Array weight;
  std::optional<Array> bias;

 protected:
  Linear() = default;  // for subclasses that register their own parameters
};

// The outputs of linear layers that read one x, in order. Quantized layers of one format run as a
// single parallel job; any other mix is one call each.
std::vector<Array> applyLinears(const Array& x, const std::vector<const Linear*>& layers);

// Throws mlx::Error naming the first id outside [0, vocabularySize) ("[embedding] Token id 40000
// is outside the vocabulary of 32000 tokens."): the ids come from a tokenizer that is not the
// model's. Every embedding lookup runs it; prompts are checked with it before they reach a model.
void checkTokenIds(const Array& ids, int64_t vocabularySize);

class Embedding : public Module, public Quantizable {
 public:
  Embedding(int64_t embeddingCount, int64_t dimensions);
  std::string typeName() const override { return "Embedding"; }
  virtual Array operator()(const Array& ids) const;
  virtual Array asLinear(const Array& x) const;
  std::shared_ptr<Module> toQuantized(const QuantizationSpec& spec) const override;

  Array weight;

 protected:
  Embedding() = default;
};

class RMSNorm : public Module {
 public:
  explicit RMSNorm(int64_t dimensions, float eps = 1e-5f);
  std::string typeName() const override { return "RMSNorm"; }
  Array operator()(const Array& x) const;
  Array weight;
  float eps;
};

class LayerNorm : public Module {
 public:
  explicit LayerNorm(int64_t dimensions, float eps = 1e-5f, bool affine = true, bool bias = true);
  std::string typeName() const override { return "LayerNorm"; }
  Array operator()(const Array& x) const;
  std::optional<Array> weight, bias;
  float eps;
};

class Conv1d : public Module {
 public:
  Conv1d(int64_t inputChannels, int64_t outputChannels, int kernelSize, int stride = 1, int padding = 0, int dilation = 1,
         int groups = 1, bool bias = true);
  std::string typeName() const override { return "Conv1d"; }
  Array operator()(const Array& x) const;
  Array weight;
  std::optional<Array> bias;
  int stride, padding, dilation, groups;
};

class RoPE : public Module {
 public:
  RoPE(int dimensions, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  std::string typeName() const override { return "RoPE"; }
  Array operator()(const Array& x, int offset = 0) const;
  Array operator()(const Array& x, const Array& offset) const;
  int dimensions;
  bool traditional;
  float base, scale;
};

class SwitchLinear : public Module, public Quantizable {
 public:
  SwitchLinear(int64_t inputDims, int64_t outputDims, int64_t numExperts, bool bias = true);
  // With a ready weight [numExperts, outputDims, inputDims] and bias [numExperts, outputDims];
  // other shapes are an Error.
  SwitchLinear(int64_t inputDims, int64_t outputDims, int64_t numExperts, Array weight, std::optional<Array> bias = std::nullopt);
  std::string typeName() const override { return "SwitchLinear"; }
  // x [..., 1, M, in] (or any shape broadcastable against indices' leading axes), indices [..., k].
  virtual Array operator()(const Array& x, const Array& indices, bool sortedIndices = false) const;
  virtual std::tuple<int64_t, int64_t, int64_t> shape() const { return {weight.shape(0), weight.shape(1), weight.shape(2)}; }
  std::shared_ptr<Module> toQuantized(const QuantizationSpec& spec) const override;

  Array weight;
  std::optional<Array> bias;
  int64_t inputDims = 0, outputDims = 0, numExperts = 0;

 protected:
  SwitchLinear() = default;
};

class QuantizedLinear : public Linear {
 public:
  // From a Linear: quantizes its weight, or allocates nothing when the weight is unallocated.
  QuantizedLinear(const Linear& linear, const QuantizationSpec& spec);
  QuantizedLinear(int64_t inputDims, int64_t outputDims, bool bias, const QuantizationSpec& spec);
  std::string typeName() const override { return "QuantizedLinear"; }
  Array operator()(const Array& x) const override;
  std::pair<int64_t, int64_t> shape() const override { return {weight.shape(0), weight.shape(1) * 32 / spec.bits}; }
  std::shared_ptr<Module> toQuantized(const QuantizationSpec&) const override { return nullptr; }

  Array scales;
  std::optional<Array> biases;
  QuantizationSpec spec;

 private:
  void registerAll();
};

class QuantizedEmbedding : public Embedding {
 public:
  QuantizedEmbedding(const Embedding& embedding, const QuantizationSpec& spec);
  QuantizedEmbedding(int64_t embeddingCount, int64_t dimensions, const QuantizationSpec& spec);
  std::string typeName() const override { return "QuantizedEmbedding"; }
  Array operator()(const Array& ids) const override;
  Array asLinear(const Array& x) const override;
  std::shared_ptr<Module> toQuantized(const QuantizationSpec&) const override { return nullptr; }

  Array scales;
  std::optional<Array> biases;
  QuantizationSpec spec;
  int64_t dimensions = 0;

 private:
  void registerAll();
};

class QuantizedSwitchLinear : public SwitchLinear {
 public:
  QuantizedSwitchLinear(const SwitchLinear& layer, const QuantizationSpec& spec);
  std::string typeName() const override { return "QuantizedSwitchLinear"; }
  Array operator()(const Array& x, const Array& indices, bool sortedIndices = false) const override;
  std::tuple<int64_t, int64_t, int64_t> shape() const override {
    return {weight.shape(0), weight.shape(1), weight.shape(2) * 32 / spec.bits};
  }
  std::shared_ptr<Module> toQuantized(const QuantizationSpec&) const override { return nullptr; }

  Array scales;
  std::optional<Array> biases;
  QuantizationSpec spec;
};

// filter(path, module) -> spec or none. Replaces the chosen layers in place.
using QuantizationFilter = std::function<std::optional<QuantizationSpec>(const std::string&, const Module&)>;
void quantize(Module& model, const QuantizationFilter& filter);
void quantize(Module& model, const QuantizationSpec& spec);  // every quantizable layer

}  // namespace mlx::nn
