#pragma once
// The named features of the four Whisper models, spelled here and nowhere else. Input records
// hold one array per input feature; output records wrap a prediction's result and read its
// arrays by name (none when the prediction did not return one).
//
// Shaped arrays are dense row-major value lists with their shape, converted to and from
// multi-arrays. The decoder input's shaped form takes the element types the decoder's buffers
// have (Int32 ids, lengths and update mask; Float16 caches, embeddings and padding mask).

#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureProvider.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace murmeln {

using platform::nn::Float16;
using platform::nn::MultiArray;

template <class T>
struct ShapedArray {
  std::vector<int64_t> shape;
  std::vector<T> scalars;
  bool operator==(const ShapedArray&) const = default;
};

// A dense array of T's element type holding the values. Throws platform::nn::ModelError
// (kBadArray) when the value count does not match the shape.
template <class T>
MultiArray toMultiArray(const ShapedArray<T>& shaped);
// The array's elements in logical order, converted to T.
template <class T>
ShapedArray<T> toShapedArray(const MultiArray& array);

class MelSpectrogramInput final : public platform::nn::FeatureProvider {
 public:
  explicit MelSpectrogramInput(MultiArray audio) : audio(std::move(audio)) {}
  explicit MelSpectrogramInput(const ShapedArray<float>& audio);
  std::vector<std::string> featureNames() const override;
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;

  MultiArray audio;
};

class AudioEncoderInput final : public platform::nn::FeatureProvider {
 public:
  explicit AudioEncoderInput(MultiArray melspectrogram_features) : melspectrogram_features(std::move(melspectrogram_features)) {}
  explicit AudioEncoderInput(const ShapedArray<float>& melspectrogram_features);
  std::vector<std::string> featureNames() const override;
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;

  MultiArray melspectrogram_features;
};

class TextDecoderInput final : public platform::nn::FeatureProvider {
 public:
  TextDecoderInput(MultiArray input_ids, MultiArray cache_length, MultiArray key_cache, MultiArray value_cache,
                   MultiArray kv_cache_update_mask, MultiArray encoder_output_embeds, MultiArray decoder_key_padding_mask)
      : input_ids(std::move(input_ids)),
        cache_length(std::move(cache_length)),
        key_cache(std::move(key_cache)),
        value_cache(std::move(value_cache)),
        kv_cache_update_mask(std::move(kv_cache_update_mask)),
        encoder_output_embeds(std::move(encoder_output_embeds)),
        decoder_key_padding_mask(std::move(decoder_key_padding_mask)) {}
  TextDecoderInput(const ShapedArray<int32_t>& input_ids, const ShapedArray<int32_t>& cache_length,
                   const ShapedArray<Float16>& key_cache, const ShapedArray<Float16>& value_cache,
                   const ShapedArray<int32_t>& kv_cache_update_mask, const ShapedArray<Float16>& encoder_output_embeds,
                   const ShapedArray<Float16>& decoder_key_padding_mask);
  std::vector<std::string> featureNames() const override;
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;

  MultiArray input_ids;
  MultiArray cache_length;
  MultiArray key_cache;
  MultiArray value_cache;
  MultiArray kv_cache_update_mask;
  MultiArray encoder_output_embeds;
  MultiArray decoder_key_padding_mask;
};

class TextDecoderCachePrefillInput final : public platform::nn::FeatureProvider {
 public:
  TextDecoderCachePrefillInput(MultiArray task, MultiArray language) : task(std::move(task)), language(std::move(language)) {}
  TextDecoderCachePrefillInput(const ShapedArray<int32_t>& task, const ShapedArray<int32_t>& language);
  std::vector<std::string> featureNames() const override;
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override;

  MultiArray task;
  MultiArray language;
};

// An output record passes its names and values through to the prediction's provider.
class ModelOutputRecord : public platform::nn::FeatureProvider {
 public:
  explicit ModelOutputRecord(platform::nn::DictionaryFeatureProvider provider) : provider(std::move(provider)) {}
  std::vector<std::string> featureNames() const override { return provider.featureNames(); }
  std::optional<platform::nn::FeatureValue> featureValue(const std::string& name) const override {
    return provider.featureValue(name);
  }

  platform::nn::DictionaryFeatureProvider provider;

 protected:
  std::optional<ShapedArray<Float16>> shaped(const std::string& name) const;
};

class MelSpectrogramOutput final : public ModelOutputRecord {
 public:
  using ModelOutputRecord::ModelOutputRecord;
  explicit MelSpectrogramOutput(MultiArray melspectrogram_features);
  std::optional<MultiArray> melspectrogramFeatures() const;
  std::optional<ShapedArray<Float16>> melspectrogram_featuresShapedArray() const;
};

class AudioEncoderOutput final : public ModelOutputRecord {
 public:
  using ModelOutputRecord::ModelOutputRecord;
  explicit AudioEncoderOutput(MultiArray encoder_output_embeds);
  std::optional<MultiArray> encoder_output_embeds() const;
  std::optional<ShapedArray<Float16>> encoder_output_embedsShapedArray() const;
};

class TextDecoderOutput final : public ModelOutputRecord {
 public:
  using ModelOutputRecord::ModelOutputRecord;
  TextDecoderOutput(MultiArray logits, MultiArray key_cache_updates, MultiArray value_cache_updates);
  std::optional<MultiArray> logits() const;
  std::optional<ShapedArray<Float16>> logitsShapedArray() const;
  std::optional<MultiArray> key_cache_updates() const;
  std::optional<ShapedArray<Float16>> key_cache_updatesShapedArray() const;
  std::optional<MultiArray> value_cache_updates() const;
  std::optional<ShapedArray<Float16>> value_cache_updatesShapedArray() const;
  // Not every decoder returns alignment weights.
  std::optional<MultiArray> alignment_heads_weights() const;
  std::optional<ShapedArray<Float16>> alignment_heads_weightsShapedArray() const;
};

class TextDecoderCachePrefillOutput final : public ModelOutputRecord {
 public:
  using ModelOutputRecord::ModelOutputRecord;
  TextDecoderCachePrefillOutput(MultiArray key_cache_prefill, MultiArray value_cache_prefill);
  std::optional<MultiArray> key_cache_prefill() const;
  std::optional<ShapedArray<Float16>> key_cache_prefillShapedArray() const;
  std::optional<MultiArray> value_cache_prefill() const;
  std::optional<ShapedArray<Float16>> value_cache_prefillShapedArray() const;
};

}  // namespace murmeln
