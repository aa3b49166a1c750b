#include "ParlanceCommon/Adapters/LoRA/LoRA.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <typeinfo>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/Safetensors.hpp"

namespace parlance {

using mlx::Array;
using mlx::nn::Linear;
using mlx::nn::QuantizedLinear;

namespace {

Array newLoraA(int64_t in, int rank) {
  const float bound = 1.0f / std::sqrt(static_cast<float>(in));
  return mlx::random::uniform(Array(-bound), Array(bound), {in, rank}, mlx::float32);
}

// Freezes the layer's own keys (or the given ones) except the adapter parameters.
std::vector<std::string> freezeKeys(const mlx::nn::Module& m, const std::optional<std::vector<std::string>>& keys,
                                    std::initializer_list<const char*> adapterKeys) {
  std::vector<std::string> list = keys ? *keys : m.parameterKeys();
  std::erase_if(list, [&](const std::string& k) {
    return std::any_of(adapterKeys.begin(), adapterKeys.end(), [&](const char* a) { return k == a; });
  });
  return list;
}

Array rowNorms(const Array& w) { return mlx::sqrt(mlx::sum(mlx::multiply(w, w), -1)); }

// y + s (x A) B: the update as two thin products, never a merged weight.
Array withLowRank(const Array& y, const Array& x, const Array& a, const Array& b, float s) {
  return mlx::add(y, mlx::multiply(Array(s), mlx::matmul(mlx::matmul(x, a), b)));
}

bool isPlainLinear(const Linear& linear) { return typeid(linear) == typeid(Linear); }

// W + (s B^T) A^T, in W's type.
Array merged(const Array& w, const Array& a, const Array& b, float s) {
  return mlx::add(w, mlx::matmul(mlx::astype(mlx::multiply(Array(s), mlx::transpose(b)), w.dtype()),
                                 mlx::astype(mlx::transpose(a), w.dtype())));
}

Array doraStep(const Array& x, Array y, const Array& w, const std::optional<Array>& bias, const Array& a, const Array& b,
               float s, const Array& m) {
  Array z = mlx::matmul(mlx::matmul(x, a), b);
  y = mlx::add(y, mlx::astype(mlx::multiply(Array(s), z), x.dtype()));
  Array adapted = mlx::add(w, mlx::matmul(mlx::multiply(Array(s), mlx::transpose(b)), mlx::transpose(a)));
  y = mlx::multiply(y, mlx::astype(mlx::divide(m, rowNorms(adapted)), x.dtype()));
  if (bias) y = mlx::add(y, *bias);
  return y;
}

std::shared_ptr<Linear> plainLinear(const Array& weight, const std::optional<Array>& bias) {
  auto l = std::make_shared<Linear>(weight.shape(1), weight.shape(0), bias.has_value());
  l->weight = weight;
  l->bias = bias;
  return l;
}

// The quantized layer of a merged weight: affine, with the wrapped layer's group size and bits,
// whatever mode the wrapped layer had. A group size affine quantization does not take (nvfp4's 16)
// is the quantizer's error.
std::shared_ptr<QuantizedLinear> requantized(const Array& weight, const std::optional<Array>& bias,
                                             const mlx::nn::QuantizationSpec& spec) {
  return std::make_shared<QuantizedLinear>(*plainLinear(weight, bias),
                                           mlx::nn::QuantizationSpec{spec.groupSize, spec.bits, mlx::QuantizationMode::Affine});
}

std::shared_ptr<QuantizedLinear> copyQuantized(const QuantizedLinear& q) {
  auto out = std::make_shared<QuantizedLinear>(q.shape().second, q.shape().first, q.bias.has_value(), q.spec);
  out->weight = q.weight;
  out->scales = q.scales;
  out->biases = q.biases;
  out->bias = q.bias;
  return out;
}

void takeOver(QuantizedLinear& self, const QuantizedLinear& q) {
  self.weight = q.weight;
  self.scales = q.scales;
  self.biases = q.biases;
  self.bias = q.bias;
}

}  // namespace

// ---- LoRALinear

LoRALinear::LoRALinear(const Linear& linear, int rank, float s) : scale(s) {
  auto [out, in] = linear.shape();
  if (isPlainLinear(linear)) {
    weight = linear.weight;
    bias = linear.bias;
    registerParameter("weight", &weight);
    registerParameter("bias", &bias);
  } else {
    // The adapter replaces the layer in its slot and from then on owns it; its parameters change
    // through the adapter only.
    wrapped_ = std::const_pointer_cast<Linear>(std::static_pointer_cast<const Linear>(linear.shared_from_this()));
    registerParametersOf(*wrapped_);
  }
  loraA = newLoraA(in, rank);
  loraB = mlx::zeros({rank, out});
  registerParameter("lora_a", &loraA);
  registerParameter("lora_b", &loraB);
  freeze();
}

std::shared_ptr<Linear> LoRALinear::from(const Linear& linear, int rank, float scale) {
  if (auto q = dynamic_cast<const QuantizedLinear*>(&linear)) return std::make_shared<QLoRALinear>(*q, rank, scale);
  return std::make_shared<LoRALinear>(linear, rank, scale);
}

Array LoRALinear::operator()(const Array& x) const {
  Array y = wrapped_ ? (*wrapped_)(x) : Linear::operator()(mlx::astype(x, weight.dtype()));
  return withLowRank(y, x, loraA, loraB, scale);
}

std::pair<int64_t, int64_t> LoRALinear::shape() const { return wrapped_ ? wrapped_->shape() : Linear::shape(); }

void LoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, freezeKeys(*this, keys, {"lora_a", "lora_b"}), strict);
}

std::shared_ptr<mlx::nn::Module> LoRALinear::fused() const {
  // Rounding the merged weight back into a format such as ternary codes would drop most of a
  // trained update without a word; a dense layer instead would multiply the layer's memory.
  if (wrapped_)
    throw ModelAdapterError::unsupportedLayer(
        wrapped_->typeName(), "An adapter around a " + wrapped_->typeName() +
                                  " layer cannot be fused: the layer's weight format cannot hold the low-rank update exactly. "
                                  "Keep the adapter loaded instead.");
  return plainLinear(merged(weight, loraA, loraB, scale), bias);
}
std::shared_ptr<mlx::nn::Module> LoRALinear::reverted() const { return wrapped_ ? wrapped_ : plainLinear(weight, bias); }

// ---- QLoRALinear

QLoRALinear::QLoRALinear(const QuantizedLinear& q, int rank, float s)
    : QuantizedLinear(q.shape().second, q.shape().first, q.bias.has_value(), q.spec), scale(s) {
  takeOver(*this, q);
  loraA = newLoraA(q.shape().second, rank);
  loraB = mlx::zeros({rank, q.shape().first});
  registerParameter("lora_a", &loraA);
  registerParameter("lora_b", &loraB);
  freeze();
}

Array QLoRALinear::operator()(const Array& x) const {
  Array y = QuantizedLinear::operator()(mlx::astype(x, scales.dtype()));
  return withLowRank(y, x, loraA, loraB, scale);
}

void QLoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, freezeKeys(*this, keys, {"lora_a", "lora_b"}), strict);
}

std::shared_ptr<mlx::nn::Module> QLoRALinear::fused() const {
  Array w = mlx::dequantize(weight, scales, biases, spec.groupSize, spec.bits, spec.mode);
  return requantized(merged(w, loraA, loraB, scale), bias, spec);
}
std::shared_ptr<mlx::nn::Module> QLoRALinear::reverted() const { return copyQuantized(*this); }

// ---- DoRALinear

DoRALinear::DoRALinear(const Linear& linear, int rank, float s) : scale(s) {
  if (!isPlainLinear(linear))
    throw ModelAdapterError::unsupportedLayer(linear.typeName(), "DoRA adapters cannot wrap a " + linear.typeName() +
                                                                     " layer: they rescale the rows of a dense weight, which it does not have.");
  auto [out, in] = linear.shape();
  weight = linear.weight;
  bias = linear.bias;
  registerParameter("weight", &weight);
  registerParameter("bias", &bias);
  loraA = newLoraA(in, rank);
  loraB = mlx::zeros({rank, out});
  magnitude = rowNorms(weight);
  registerParameter("lora_a", &loraA);
  registerParameter("lora_b", &loraB);
  registerParameter("m", &magnitude);
  freeze();
}

std::shared_ptr<Linear> DoRALinear::from(const Linear& linear, int rank, float scale) {
  if (auto q = dynamic_cast<const QuantizedLinear*>(&linear)) return std::make_shared<QDoRALinear>(*q, rank, scale);
  return std::make_shared<DoRALinear>(linear, rank, scale);
}

Array DoRALinear::operator()(const Array& x) const {
  Array y0 = mlx::matmul(x, mlx::transpose(weight));
  return doraStep(x, y0, weight, bias, loraA, loraB, scale, magnitude);
}

void DoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, freezeKeys(*this, keys, {"lora_a", "lora_b", "m"}), strict);
}

namespace {
Array doraFuse(const Array& w, const Array& a, const Array& b, float s, const Array& m) {
  Array adapted = merged(w, a, b, s);
  return mlx::multiply(adapted, mlx::reshape(mlx::divide(m, rowNorms(adapted)), {-1, 1}));
}
}  // namespace

std::shared_ptr<mlx::nn::Module> DoRALinear::fused() const {
  return plainLinear(doraFuse(weight, loraA, loraB, scale, magnitude), bias);
}
std::shared_ptr<mlx::nn::Module> DoRALinear::reverted() const { return plainLinear(weight, bias); }

// ---- QDoRALinear

QDoRALinear::QDoRALinear(const QuantizedLinear& q, int rank, float s)
    : QuantizedLinear(q.shape().second, q.shape().first, q.bias.has_value(), q.spec), scale(s) {
  takeOver(*this, q);
  loraA = newLoraA(q.shape().second, rank);
  loraB = mlx::zeros({rank, q.shape().first});
  magnitude = rowNorms(dequantized());
  registerParameter("lora_a", &loraA);
  registerParameter("lora_b", &loraB);
  registerParameter("m", &magnitude);
  freeze();
}

Array QDoRALinear::dequantized() const { return mlx::dequantize(weight, scales, biases, spec.groupSize, spec.bits, spec.mode); }

Array QDoRALinear::operator()(const Array& x) const {
  Array y0 = mlx::quantizedMatmul(x, weight, scales, biases, true, spec.groupSize, spec.bits, spec.mode);
  return doraStep(x, y0, dequantized(), bias, loraA, loraB, scale, magnitude);
}

void QDoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, freezeKeys(*this, keys, {"lora_a", "lora_b", "m"}), strict);
}

std::shared_ptr<mlx::nn::Module> QDoRALinear::fused() const {
  return requantized(doraFuse(dequantized(), loraA, loraB, scale, magnitude), bias, spec);
}
std::shared_ptr<mlx::nn::Module> QDoRALinear::reverted() const { return copyQuantized(*this); }

// ---- LoRAModel

std::vector<std::string> LoRAModel::loraDefaultKeys() {
  std::set<std::string> seen;
  std::vector<std::string> keys;
  for (auto& block : loraLayers())
    for (auto& [path, module] : block->namedModules())
      if (!path.empty() && std::dynamic_pointer_cast<Linear>(module) && seen.insert(path).second) keys.push_back(path);
  return keys;
}

// ---- configuration

LoRAConfiguration LoRAConfiguration::decode(const Json& j) {
  auto fail = [](DecodingError::Kind kind, std::vector<std::string> path, const std::string& d) { throw DecodingError(kind, std::move(path), d); };
  if (!j.is_object()) fail(DecodingError::Kind::typeMismatch, {}, "Expected an object");
  for (const char* key : {"num_layers", "fine_tune_type", "lora_parameters"})
    if (!j.contains(key)) fail(DecodingError::Kind::keyNotFound, {key}, "No value for key");
  LoRAConfiguration c;
  if (!j["num_layers"].is_number_integer() || j["num_layers"].get<int64_t>() < 0 || j["num_layers"].get<int64_t>() > 1'000'000)
    fail(DecodingError::Kind::typeMismatch, {"num_layers"}, "Expected a non-negative integer");
  c.numLayers = j["num_layers"].get<int>();
  const auto& type = j["fine_tune_type"];
  if (type == "lora") c.fineTuneType = FineTuneType::lora;
  else if (type == "dora") c.fineTuneType = FineTuneType::dora;
  else fail(DecodingError::Kind::dataCorrupted, {"fine_tune_type"}, "Expected \"lora\" or \"dora\"");
  const auto& p = j["lora_parameters"];
  if (!p.is_object()) fail(DecodingError::Kind::typeMismatch, {"lora_parameters"}, "Expected an object");
  if (!p.contains("rank") || !p["rank"].is_number_integer() || p["rank"].get<int64_t>() < 1 || p["rank"].get<int64_t>() > 65536)
    fail(DecodingError::Kind::typeMismatch, {"lora_parameters", "rank"}, "Expected a positive integer");
  if (!p.contains("scale") || !p["scale"].is_number()) fail(DecodingError::Kind::typeMismatch, {"lora_parameters", "scale"}, "Expected a number");
  c.loraParameters.rank = p["rank"].get<int>();
  c.loraParameters.scale = p["scale"].get<float>();
  if (p.contains("keys")) {
    if (!p["keys"].is_array()) fail(DecodingError::Kind::typeMismatch, {"lora_parameters", "keys"}, "Expected a list");
    std::vector<std::string> keys;
    for (const auto& k : p["keys"]) {
      if (!k.is_string()) fail(DecodingError::Kind::typeMismatch, {"lora_parameters", "keys"}, "Expected strings");
      keys.push_back(k.get<std::string>());
    }
    c.loraParameters.keys = keys;
  }
  return c;
}

Json LoRAConfiguration::encode() const {
  Json p = {{"rank", loraParameters.rank}, {"scale", loraParameters.scale}};
  if (loraParameters.keys) p["keys"] = *loraParameters.keys;
  return {{"num_layers", numLayers}, {"fine_tune_type", fineTuneType == FineTuneType::lora ? "lora" : "dora"}, {"lora_parameters", p}};
}

// ---- container

namespace {

using Transform = std::function<std::shared_ptr<mlx::nn::Module>(const std::shared_ptr<mlx::nn::Module>&)>;

LoRAModel& loraModel(LanguageModel& model) {
  auto l = dynamic_cast<LoRAModel*>(&model);
  if (!l) throw ModelAdapterError::incompatibleModelType();
  return *l;
}

void replaceLayers(LoRAModel& model, const LoRAConfiguration& c, const Transform& transform) {
  auto blocks = model.loraLayers();
  const size_t n = std::min(blocks.size(), static_cast<size_t>(c.numLayers));
  const auto keys = c.loraParameters.keys ? *c.loraParameters.keys : model.loraDefaultKeys();
  const std::set<std::string> wanted(keys.begin(), keys.end());
  // Every replacement is made before any is put in, so a transform that throws leaves the model
  // as it was.
  std::vector<std::map<std::string, std::shared_ptr<mlx::nn::Module>>> updates(blocks.size());
  for (size_t b = blocks.size() - n; b < blocks.size(); ++b)
    for (auto& [path, module] : blocks[b]->namedModules())
      if (wanted.count(path))
        if (auto replacement = transform(module)) updates[b][path] = replacement;
  for (size_t b = 0; b < blocks.size(); ++b)
    if (!updates[b].empty()) blocks[b]->updateModules(updates[b]);
}

Transform insertion(const LoRAConfiguration& c) {
  return [c](const std::shared_ptr<mlx::nn::Module>& m) -> std::shared_ptr<mlx::nn::Module> {
    auto linear = std::dynamic_pointer_cast<Linear>(m);
    if (!linear) return nullptr;
    if (c.fineTuneType == LoRAConfiguration::FineTuneType::lora)
      return LoRALinear::from(*linear, c.loraParameters.rank, c.loraParameters.scale);
    return DoRALinear::from(*linear, c.loraParameters.rank, c.loraParameters.scale);
  };
}

}  // namespace

LoRAContainer::LoRAContainer(LoRAConfiguration c, mlx::nn::ParameterMap p) : configuration(std::move(c)), parameters(std::move(p)) {}

std::shared_ptr<LoRAContainer> LoRAContainer::from(const std::filesystem::path& folder) {
  auto configuration = LoRAConfiguration::decode(parseConfigurationText(readBoundedFile(folder / "adapter_config.json")));
  auto contents = mlx::loadSafetensors(folder / "adapters.safetensors");
  return std::make_shared<LoRAContainer>(configuration, mlx::nn::ParameterMap(contents.arrays.begin(), contents.arrays.end()));
}

std::shared_ptr<LoRAContainer> LoRAContainer::from(LanguageModel& model, const LoRAConfiguration& configuration) {
  auto& lora = loraModel(model);
  model.freeze();
  replaceLayers(lora, configuration, insertion(configuration));
  return std::make_shared<LoRAContainer>(configuration, model.trainableParameters());
}

void LoRAContainer::load(LanguageModel& model) {
  auto& lora = loraModel(model);
  replaceLayers(lora, configuration, insertion(configuration));
  model.update(parameters, mlx::nn::Verify::kNoUnusedKeys);
}

void LoRAContainer::fuse(LanguageModel& model) {
  auto& lora = loraModel(model);
  load(model);
  try {
    replaceLayers(lora, configuration, [](const std::shared_ptr<mlx::nn::Module>& m) -> std::shared_ptr<mlx::nn::Module> {
      auto layer = std::dynamic_pointer_cast<LoRALayer>(m);
      return layer ? layer->fused() : nullptr;
    });
  } catch (...) {
    unload(model);  // a fuse that fails leaves the model without the adapter, as before it
    throw;
  }
}

void LoRAContainer::unload(LanguageModel& model) {
  auto lora = dynamic_cast<LoRAModel*>(&model);
  if (!lora) return;
  replaceLayers(*lora, configuration, [](const std::shared_ptr<mlx::nn::Module>& m) -> std::shared_ptr<mlx::nn::Module> {
    auto layer = std::dynamic_pointer_cast<LoRALayer>(m);
    return layer ? layer->reverted() : nullptr;
  });
}

// ---- registry and factory

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, Creator creator) {
  std::lock_guard guard(lock_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(const std::filesystem::path& folder, const std::string& type) {
  Creator creator;
  {
    std::lock_guard guard(lock_);
    auto it = creators_.find(type);
    if (it == creators_.end()) throw ModelAdapterError::unsupportedAdapterType(type);
    creator = it->second;
  }
  return creator(folder);
}

ModelAdapterFactory& ModelAdapterFactory::shared() {
  static ModelAdapterFactory factory([] {
    auto registry = std::make_shared<ModelAdapterTypeRegistry>();
    auto read = [](const std::filesystem::path& folder) -> std::shared_ptr<ModelAdapter> { return LoRAContainer::from(folder); };
    registry->registerAdapterType("lora", read);
    registry->registerAdapterType("dora", read);
    return registry;
  }());
  return factory;
}

std::shared_ptr<ModelAdapter> ModelAdapterFactory::load(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                                        const ProgressHandler& progressHandler) {
  auto folder = downloadModel(hub, configuration, progressHandler);
  auto json = parseConfigurationText(readBoundedFile(folder / "adapter_config.json"));
  if (!json.is_object() || !json.contains("fine_tune_type") || !json["fine_tune_type"].is_string())
    throw DecodingError(DecodingError::Kind::keyNotFound, {"fine_tune_type"}, "No string value for key");
  return registry_->createAdapter(folder, json["fine_tune_type"].get<std::string>());
}

}  // namespace parlance
