#include "MLX/nn/Layers.hpp"

#include <cmath>
#include <typeinfo>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"

namespace mlx::nn {
namespace {

Init uniformFor(int64_t fanIn) { return {Init::kUniform, 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fanIn, 1)))}; }

// Packs `w` now, or leaves unallocated buffers of the right shapes when `w` was never loaded.
void packInto(const Array& w, const QuantizationSpec& spec, Array& weight, Array& scales, std::optional<Array>& biases) {
  if (w.isAllocated()) {
    QuantizedMatrix q = quantize(w, spec.groupSize, spec.bits, spec.mode);
    weight = q.weight;
    scales = q.scales;
    biases = q.biases;
    return;
  }
  PackedShapes p = packedShapes(w.shape(), spec.groupSize, spec.bits, spec.mode);
  weight = Array::unallocated(p.weight, uint32);
  const bool affine = spec.mode == QuantizationMode::Affine;
  scales = Array::unallocated(p.scales, affine ? w.dtype() : uint8);
  if (affine) biases = Array::unallocated(p.scales, w.dtype());
  else biases.reset();
}

}  // namespace

// ---------------------------------------------------------------- Linear

Linear::Linear(int64_t inputDims, int64_t outputDims, bool hasBias) {
  weight = Array::unallocated({outputDims, inputDims}, float32);
  if (hasBias) bias = Array::unallocated({outputDims}, float32);
  registerParameter("weight", &weight, uniformFor(inputDims));
  registerParameter("bias", &bias, uniformFor(inputDims));
}

Array Linear::operator()(const Array& x) const {
  Array y = matmul(x, swapaxes(weight, -1, -2));
  return bias ? add(y, *bias) : y;
}

std::shared_ptr<Module> Linear::toQuantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedLinear>(*this, spec);
}

QuantizedLinear::QuantizedLinear(const Linear& linear, const QuantizationSpec& s) : spec(s) {
  packInto(linear.weight, spec, weight, scales, biases);
  bias = linear.bias;
  registerAll();
}

QuantizedLinear::QuantizedLinear(int64_t inputDims, int64_t outputDims, bool hasBias, const QuantizationSpec& s) : spec(s) {
  packInto(Array::unallocated({outputDims, inputDims}, float32), spec, weight, scales, biases);
  if (hasBias) bias = Array::unallocated({outputDims}, float32);
  registerAll();
}

void QuantizedLinear::registerAll() {
  registerParameter("weight", &weight);
  registerParameter("bias", &bias);
  registerParameter("scales", &scales, {Init::kOnes});
  registerParameter("biases", &biases);
  freeze();
}

Array QuantizedLinear::operator()(const Array& x) const {
  Array y = quantizedMatmul(x, weight, scales, biases, true, spec.groupSize, spec.bits, spec.mode);
  return bias ? add(y, *bias) : y;
}

std::vector<Array> applyLinears(const Array& x, const std::vector<const Linear*>& layers) {
  std::vector<QuantizedOperand> operands;
  const QuantizedLinear* first = layers.empty() ? nullptr : dynamic_cast<const QuantizedLinear*>(layers.front());
  for (const Linear* l : layers) {
    // Only plain quantized layers: a subclass (an adapter around one) has its own forward pass.
    const auto* q = l && typeid(*l) == typeid(QuantizedLinear) ? static_cast<const QuantizedLinear*>(l) : nullptr;
    if (!first || !q || q->spec.groupSize != first->spec.groupSize || q->spec.bits != first->spec.bits ||
        q->spec.mode != first->spec.mode) {
      operands.clear();
      break;
    }
    operands.push_back({q->weight, q->scales, q->biases});
  }
  std::vector<Array> out;
  if (operands.empty()) {
    for (const Linear* l : layers) out.push_back((*l)(x));
    return out;
  }
  out = quantizedMatmuls(x, operands, first->spec.groupSize, first->spec.bits, first->spec.mode);
  for (size_t i = 0; i < layers.size(); ++i)
    if (layers[i]->bias) out[i] = add(out[i], *layers[i]->bias);
  return out;
}

// ---------------------------------------------------------------- Embedding

Embedding::Embedding(int64_t count, int64_t dimensions) {
  weight = Array::unallocated({count, dimensions}, float32);
  registerParameter("weight", &weight, uniformFor(dimensions));
}

void checkTokenIds(const Array& ids, int64_t vocabularySize) {
  if (!isInteger(ids.dtype())) return;  // take() names the dtype
  const Array flat = contiguous(astype(ids, int64));
  const int64_t* p = flat.data<int64_t>();
  for (int64_t i = 0; i < flat.size(); ++i)
    if (p[i] < 0 || p[i] >= vocabularySize)
      throw Error(MlxErrc::kInvalidArgument, "[embedding] Token id " + std::to_string(p[i]) + " is outside the vocabulary of " +
                                                 std::to_string(vocabularySize) + " tokens.");
}

Array Embedding::operator()(const Array& ids) const {
  checkTokenIds(ids, weight.shape(0));
  return take(weight, ids, 0);
}
Array Embedding::asLinear(const Array& x) const { return matmul(x, swapaxes(weight, -1, -2)); }

std::shared_ptr<Module> Embedding::toQuantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedEmbedding>(*this, spec);
}

QuantizedEmbedding::QuantizedEmbedding(const Embedding& e, const QuantizationSpec& s) : spec(s), dimensions(e.weight.shape(1)) {
  packInto(e.weight, spec, weight, scales, biases);
  registerAll();
}

QuantizedEmbedding::QuantizedEmbedding(int64_t count, int64_t dims, const QuantizationSpec& s) : spec(s), dimensions(dims) {
  packInto(Array::unallocated({count, dims}, float32), spec, weight, scales, biases);
  registerAll();
}

void QuantizedEmbedding::registerAll() {
  registerParameter("weight", &weight);
  registerParameter("scales", &scales, {Init::kOnes});
  registerParameter("biases", &biases);
  freeze();
}

Array QuantizedEmbedding::operator()(const Array& ids) const {
  checkTokenIds(ids, weight.shape(0));
  Array w = take(weight, ids, 0);
  Array s = take(scales, ids, 0);
  std::optional<Array> b;
  if (biases) b = take(*biases, ids, 0);
  if (w.ndim() < 2) {  // a scalar id
    return reshape(dequantize(expandDims(w, 0), expandDims(s, 0), b ? std::optional<Array>(expandDims(*b, 0)) : std::nullopt,
                              spec.groupSize, spec.bits, spec.mode),
                   {dimensions});
  }
  return dequantize(w, s, b, spec.groupSize, spec.bits, spec.mode);
}

Array QuantizedEmbedding::asLinear(const Array& x) const {
  return quantizedMatmul(x, weight, scales, biases, true, spec.groupSize, spec.bits, spec.mode);
}

// ---------------------------------------------------------------- norms, convolution, rotary

RMSNorm::RMSNorm(int64_t dimensions, float e) : eps(e) {
  weight = Array::unallocated({dimensions}, float32);
  registerParameter("weight", &weight, {Init::kOnes});
}
Array RMSNorm::operator()(const Array& x) const { return fast::rmsNorm(x, weight, eps); }

LayerNorm::LayerNorm(int64_t dimensions, float e, bool affine, bool hasBias) : eps(e) {
  if (affine) {
    weight = Array::unallocated({dimensions}, float32);
    if (hasBias) bias = Array::unallocated({dimensions}, float32);
  }
  registerParameter("weight", &weight, {Init::kOnes});
  registerParameter("bias", &bias, {Init::kZeros});
}
Array LayerNorm::operator()(const Array& x) const { return fast::layerNorm(x, weight, bias, eps); }

Conv1d::Conv1d(int64_t in, int64_t out, int k, int s, int p, int d, int g, bool hasBias)
    : stride(s), padding(p), dilation(d), groups(g) {
  if (g < 1 || in % g != 0 || out % g != 0)
    throw Error(MlxErrc::kInvalidArgument, "[Conv1d] The channels must be divisible by the number of groups.");
  weight = Array::unallocated({out, k, in / g}, float32);
  if (hasBias) bias = Array::unallocated({out}, float32);
  registerParameter("weight", &weight, uniformFor(in / g * k));
  registerParameter("bias", &bias, {Init::kZeros});
}
Array Conv1d::operator()(const Array& x) const {
  Array y = conv1d(x, weight, stride, padding, dilation, groups);
  return bias ? add(y, *bias) : y;
}

RoPE::RoPE(int dims, bool trad, float b, float s) : dimensions(dims), traditional(trad), base(b), scale(s) {}
Array RoPE::operator()(const Array& x, int offset) const { return fast::rope(x, dimensions, traditional, base, scale, offset); }
Array RoPE::operator()(const Array& x, const Array& offset) const {
  return fast::rope(x, dimensions, traditional, base, scale, offset);
}

// ---------------------------------------------------------------- experts

SwitchLinear::SwitchLinear(int64_t in, int64_t out, int64_t experts, bool hasBias)
    : inputDims(in), outputDims(out), numExperts(experts) {
  weight = Array::unallocated({experts, out, in}, float32);
  if (hasBias) bias = Array::unallocated({experts, out}, float32);
  registerParameter("weight", &weight, uniformFor(in));
  registerParameter("bias", &bias, {Init::kZeros});
}

SwitchLinear::SwitchLinear(int64_t in, int64_t out, int64_t experts, Array w, std::optional<Array> b)
    : weight(std::move(w)), bias(std::move(b)), inputDims(in), outputDims(out), numExperts(experts) {
  if (weight.shape() != Shape{experts, out, in} || (bias && bias->shape() != Shape{experts, out}))
    throw Error(MlxErrc::kInvalidArgument, "[SwitchLinear] A weight " + toString(weight.shape()) + " and bias " +
                                               (bias ? toString(bias->shape()) : std::string("none")) + " do not fit " +
                                               std::to_string(experts) + " experts from " + std::to_string(in) + " to " +
                                               std::to_string(out) + " features.");
  registerParameter("weight", &weight);
  registerParameter("bias", &bias);
}

Array SwitchLinear::operator()(const Array& x, const Array& indices, bool sorted) const {
  Array y = gatherMM(x, swapaxes(weight, -1, -2), std::nullopt, indices, sorted);
  return bias ? add(y, expandDims(take(*bias, indices, 0), -2)) : y;
}

std::shared_ptr<Module> SwitchLinear::toQuantized(const QuantizationSpec& spec) const {
  return std::make_shared<QuantizedSwitchLinear>(*this, spec);
}

QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& layer, const QuantizationSpec& s) : spec(s) {
  packInto(layer.weight, spec, weight, scales, biases);
  bias = layer.bias;
  inputDims = layer.inputDims;
  outputDims = layer.outputDims;
  numExperts = layer.numExperts;
  registerParameter("weight", &weight);
  registerParameter("bias", &bias);
  registerParameter("scales", &scales, {Init::kOnes});
  registerParameter("biases", &biases);
  freeze();
}

Array QuantizedSwitchLinear::operator()(const Array& x, const Array& indices, bool sorted) const {
  Array y = gatherQMM(x, weight, scales, biases, std::nullopt, indices, true, spec.groupSize, spec.bits, spec.mode, sorted);
  return bias ? add(y, expandDims(take(*bias, indices, 0), -2)) : y;
}

// ---------------------------------------------------------------- model quantization

void quantize(Module& model, const QuantizationFilter& filter) {
  std::map<std::string, std::shared_ptr<Module>> replacements;
  for (auto& [path, m] : model.namedModules()) {
    if (path.empty()) continue;
    auto* q = dynamic_cast<Quantizable*>(m.get());
    if (!q) continue;
    auto spec = filter(path, *m);
    if (!spec) continue;
    if (auto replacement = q->toQuantized(*spec)) replacements[path] = replacement;
  }
  model.updateModules(replacements);
}

void quantize(Module& model, const QuantizationSpec& spec) {
  quantize(model, [&](const std::string&, const Module&) { return std::optional<QuantizationSpec>(spec); });
}

}  // namespace mlx::nn
