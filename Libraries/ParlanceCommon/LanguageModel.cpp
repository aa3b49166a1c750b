#include "ParlanceCommon/LanguageModel.hpp"

#include "MLX/Ops.hpp"
#include "ParlanceCommon/Adapters/LoRA/LoRA.hpp"

namespace parlance {

void LanguageModel::load(ModelAdapter& adapter) { adapter.load(*this); }
void LanguageModel::fuse(ModelAdapter& adapter) { adapter.fuse(*this); }
void LanguageModel::unload(ModelAdapter& adapter) { adapter.unload(*this); }

int64_t THW::product() const {
  int64_t r = 0;
  if (__builtin_mul_overflow(t, h, &r) || __builtin_mul_overflow(r, w, &r)) programmingError("THW product overflows");
  return r;
}

LMInput::Text LMInput::Text::slice(int64_t start, int64_t stop, int axis) const {
  Text out(mlx::slice(tokens, axis, start, stop));
  if (mask) out.mask = mlx::slice(*mask, axis, start, stop);
  return out;
}

LMInput::Text LMInput::Text::sliceText(int64_t start, int64_t stop, int axis) const {
  return Text(mlx::slice(tokens, axis, start, stop), mask);
}

LMOutput LanguageModel::operator()(const LMInput::Text& input, KVCacheList* cache, const std::optional<LMOutput::State>&) {
  return LMOutput{(*this)(input.tokens, cache), std::nullopt};
}

mlx::Array LanguageModel::operator()(const mlx::Array&, KVCacheList*) {
  programmingError("callAsFunction(inputs:cache:) not implemented for " + typeName());
}

KVCacheList LanguageModel::newCache(const std::optional<GenerateParameters>& parameters) const {
  if (auto provider = dynamic_cast<const KVCacheDimensionProvider*>(this))
    return defaultNewCache(provider->kvHeads().size(), parameters);
  programmingError("newCache(parameters:) not implemented for " + typeName());
}

WeightMap LanguageModel::sanitize(WeightMap weights, const std::map<std::string, std::string>&) const {
  return sanitize(std::move(weights));
}

KVCacheList defaultNewCache(size_t layerCount, const std::optional<GenerateParameters>& parameters) {
  KVCacheList out;
  for (size_t i = 0; i < layerCount; ++i) {
    if (parameters && parameters->maxKVSize) out.push_back(std::make_shared<RotatingKVCache>(*parameters->maxKVSize, 4, 256));
    else out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

}  // namespace parlance
