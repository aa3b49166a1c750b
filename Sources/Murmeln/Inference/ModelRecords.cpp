#include "Murmeln/Inference/ModelRecords.hpp"

#include <utility>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace murmeln {

using platform::nn::FeatureValue;

template <class T>
MultiArray toMultiArray(const ShapedArray<T>& shaped) {
  MultiArray array(shaped.shape, platform::nn::detail::dataTypeOf<T>());
  if (array.count() != static_cast<int64_t>(shaped.scalars.size())) {
    throw platform::nn::ModelError(platform::nn::ModelErrc::kBadArray,
                                   "shaped array of " + std::to_string(shaped.scalars.size()) + " values for shape " +
                                       array.shapeString());
  }
  std::copy(shaped.scalars.begin(), shaped.scalars.end(), array.data<T>());
  return array;
}

template <class T>
ShapedArray<T> toShapedArray(const MultiArray& array) {
  ShapedArray<T> shaped{array.shape(), {}};
  shaped.scalars.reserve(static_cast<size_t>(array.count()));
  for (double v : array.toDoubleVector()) shaped.scalars.push_back(static_cast<T>(v));
  return shaped;
}

template MultiArray toMultiArray(const ShapedArray<Float16>&);
template MultiArray toMultiArray(const ShapedArray<float>&);
template MultiArray toMultiArray(const ShapedArray<int32_t>&);
template ShapedArray<Float16> toShapedArray(const MultiArray&);
template ShapedArray<float> toShapedArray(const MultiArray&);
template ShapedArray<int32_t> toShapedArray(const MultiArray&);

namespace {

// Names and members of an input record, in feature order.
template <class Record, size_t N>
using Features = std::pair<const char*, MultiArray Record::*>[N];

template <class Record, size_t N>
std::vector<std::string> namesOf(const Features<Record, N>& features) {
  std::vector<std::string> names;
  for (const auto& [name, member] : features) names.emplace_back(name);
  return names;
}

template <class Record, size_t N>
std::optional<FeatureValue> valueOf(const Record& record, const Features<Record, N>& features, const std::string& name) {
  for (const auto& [feature, member] : features)
    if (name == feature) return FeatureValue(record.*member);
  return std::nullopt;
}

const Features<MelSpectrogramInput, 1> kMelInput = {{"audio", &MelSpectrogramInput::audio}};
const Features<AudioEncoderInput, 1> kEncoderInput = {
    {"melspectrogram_features", &AudioEncoderInput::melspectrogram_features}};
const Features<TextDecoderInput, 7> kDecoderInput = {
    {"input_ids", &TextDecoderInput::input_ids},
    {"cache_length", &TextDecoderInput::cache_length},
    {"key_cache", &TextDecoderInput::key_cache},
    {"value_cache", &TextDecoderInput::value_cache},
    {"kv_cache_update_mask", &TextDecoderInput::kv_cache_update_mask},
    {"encoder_output_embeds", &TextDecoderInput::encoder_output_embeds},
    {"decoder_key_padding_mask", &TextDecoderInput::decoder_key_padding_mask}};
const Features<TextDecoderCachePrefillInput, 2> kPrefillInput = {{"task", &TextDecoderCachePrefillInput::task},
                                                                 {"language", &TextDecoderCachePrefillInput::language}};

constexpr const char* kMelFeatures = "melspectrogram_features";
constexpr const char* kEncoderEmbeds = "encoder_output_embeds";
constexpr const char* kLogits = "logits";
constexpr const char* kKeyCacheUpdates = "key_cache_updates";
constexpr const char* kValueCacheUpdates = "value_cache_updates";
constexpr const char* kAlignmentHeadsWeights = "alignment_heads_weights";
constexpr const char* kKeyCachePrefill = "key_cache_prefill";
constexpr const char* kValueCachePrefill = "value_cache_prefill";

}  // namespace

MelSpectrogramInput::MelSpectrogramInput(const ShapedArray<float>& audio) : audio(toMultiArray(audio)) {}
std::vector<std::string> MelSpectrogramInput::featureNames() const { return namesOf(kMelInput); }
std::optional<FeatureValue> MelSpectrogramInput::featureValue(const std::string& name) const {
  return valueOf(*this, kMelInput, name);
}

AudioEncoderInput::AudioEncoderInput(const ShapedArray<float>& features) : melspectrogram_features(toMultiArray(features)) {}
std::vector<std::string> AudioEncoderInput::featureNames() const { return namesOf(kEncoderInput); }
std::optional<FeatureValue> AudioEncoderInput::featureValue(const std::string& name) const {
  return valueOf(*this, kEncoderInput, name);
}

TextDecoderInput::TextDecoderInput(const ShapedArray<int32_t>& inputIds, const ShapedArray<int32_t>& cacheLength,
                                   const ShapedArray<Float16>& keyCache, const ShapedArray<Float16>& valueCache,
                                   const ShapedArray<int32_t>& updateMask, const ShapedArray<Float16>& embeds,
                                   const ShapedArray<Float16>& paddingMask)
    : TextDecoderInput(toMultiArray(inputIds), toMultiArray(cacheLength), toMultiArray(keyCache), toMultiArray(valueCache),
                       toMultiArray(updateMask), toMultiArray(embeds), toMultiArray(paddingMask)) {}
std::vector<std::string> TextDecoderInput::featureNames() const { return namesOf(kDecoderInput); }
std::optional<FeatureValue> TextDecoderInput::featureValue(const std::string& name) const {
  return valueOf(*this, kDecoderInput, name);
}

TextDecoderCachePrefillInput::TextDecoderCachePrefillInput(const ShapedArray<int32_t>& task, const ShapedArray<int32_t>& language)
    : TextDecoderCachePrefillInput(toMultiArray(task), toMultiArray(language)) {}
std::vector<std::string> TextDecoderCachePrefillInput::featureNames() const { return namesOf(kPrefillInput); }
std::optional<FeatureValue> TextDecoderCachePrefillInput::featureValue(const std::string& name) const {
  return valueOf(*this, kPrefillInput, name);
}

std::optional<ShapedArray<Float16>> ModelOutputRecord::shaped(const std::string& name) const {
  auto array = provider.multiArray(name);
  if (!array) return std::nullopt;
  return toShapedArray<Float16>(*array);
}

MelSpectrogramOutput::MelSpectrogramOutput(MultiArray features)
    : ModelOutputRecord(platform::nn::DictionaryFeatureProvider{{kMelFeatures, std::move(features)}}) {}
std::optional<MultiArray> MelSpectrogramOutput::melspectrogramFeatures() const { return provider.multiArray(kMelFeatures); }
std::optional<ShapedArray<Float16>> MelSpectrogramOutput::melspectrogram_featuresShapedArray() const {
  return shaped(kMelFeatures);
}

AudioEncoderOutput::AudioEncoderOutput(MultiArray embeds)
    : ModelOutputRecord(platform::nn::DictionaryFeatureProvider{{kEncoderEmbeds, std::move(embeds)}}) {}
std::optional<MultiArray> AudioEncoderOutput::encoder_output_embeds() const { return provider.multiArray(kEncoderEmbeds); }
std::optional<ShapedArray<Float16>> AudioEncoderOutput::encoder_output_embedsShapedArray() const {
  return shaped(kEncoderEmbeds);
}

TextDecoderOutput::TextDecoderOutput(MultiArray logits, MultiArray keyUpdates, MultiArray valueUpdates)
    : ModelOutputRecord(platform::nn::DictionaryFeatureProvider{{kLogits, std::move(logits)},
                                                                {kKeyCacheUpdates, std::move(keyUpdates)},
                                                                {kValueCacheUpdates, std::move(valueUpdates)}}) {}
std::optional<MultiArray> TextDecoderOutput::logits() const { return provider.multiArray(kLogits); }
std::optional<ShapedArray<Float16>> TextDecoderOutput::logitsShapedArray() const { return shaped(kLogits); }
std::optional<MultiArray> TextDecoderOutput::key_cache_updates() const { return provider.multiArray(kKeyCacheUpdates); }
std::optional<ShapedArray<Float16>> TextDecoderOutput::key_cache_updatesShapedArray() const { return shaped(kKeyCacheUpdates); }
std::optional<MultiArray> TextDecoderOutput::value_cache_updates() const { return provider.multiArray(kValueCacheUpdates); }
std::optional<ShapedArray<Float16>> TextDecoderOutput::value_cache_updatesShapedArray() const {
  return shaped(kValueCacheUpdates);
}
std::optional<MultiArray> TextDecoderOutput::alignment_heads_weights() const {
  return provider.multiArray(kAlignmentHeadsWeights);
}
std::optional<ShapedArray<Float16>> TextDecoderOutput::alignment_heads_weightsShapedArray() const {
  return shaped(kAlignmentHeadsWeights);
}

TextDecoderCachePrefillOutput::TextDecoderCachePrefillOutput(MultiArray key, MultiArray value)
    : ModelOutputRecord(platform::nn::DictionaryFeatureProvider{{kKeyCachePrefill, std::move(key)},
                                                                {kValueCachePrefill, std::move(value)}}) {}
std::optional<MultiArray> TextDecoderCachePrefillOutput::key_cache_prefill() const {
  return provider.multiArray(kKeyCachePrefill);
}
std::optional<ShapedArray<Float16>> TextDecoderCachePrefillOutput::key_cache_prefillShapedArray() const {
  return shaped(kKeyCachePrefill);
}
std::optional<MultiArray> TextDecoderCachePrefillOutput::value_cache_prefill() const {
  return provider.multiArray(kValueCachePrefill);
}
std::optional<ShapedArray<Float16>> TextDecoderCachePrefillOutput::value_cache_prefillShapedArray() const {
  return shaped(kValueCachePrefill);
}

}  // namespace murmeln
