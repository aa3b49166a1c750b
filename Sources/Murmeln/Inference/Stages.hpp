#pragma once
// The model stages of the per-window chain (mel spectrogram, audio encoder) and the model
// wrapper they share. A stage holds only its loaded model; calls may overlap.

#include <filesystem>
#include <mutex>
#include <optional>

#include "Platform/NeuralRuntime/Model.hpp"

namespace murmeln {

using platform::nn::MultiArray;

// A stage that owns one model of the bundle folder.
class WhisperMLModel {
 public:
  virtual ~WhisperMLModel() = default;
  std::optional<platform::nn::Model> model() const;
  void setModel(std::optional<platform::nn::Model> model);
  // Loads the bundle; in prewarm mode the model is loaded once and not kept.
  virtual void loadModel(const std::filesystem::path& url, platform::nn::ComputeUnits computeUnits, bool prewarmMode);
  virtual void unloadModel();

 private:
  mutable std::mutex mutex_;
  std::optional<platform::nn::Model> model_;
};

// Dimension `position` of a named input/output's declared shape; none when absent.
std::optional<int64_t> getModelInputDimention(const std::optional<platform::nn::Model>& model, const std::string& name,
                                              size_t position);
std::optional<int64_t> getModelOutputDimention(const std::optional<platform::nn::Model>& model, const std::string& name,
                                               size_t position);

class FeatureExtracting {
 public:
  virtual ~FeatureExtracting() = default;
  virtual std::optional<int64_t> melCount() const = 0;
  virtual std::optional<int64_t> windowSamples() const = 0;
  virtual std::optional<MultiArray> logMelSpectrogram(const MultiArray& audio) = 0;
};

class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
 public:
  std::optional<int64_t> melCount() const override { return getModelOutputDimention(model(), "melspectrogram_features", 1); }
  std::optional<int64_t> windowSamples() const override { return getModelInputDimention(model(), "audio", 0); }
  std::optional<MultiArray> logMelSpectrogram(const MultiArray& audio) override;
};

class AudioEncoding {
 public:
  virtual ~AudioEncoding() = default;
  virtual std::optional<int64_t> embedSize() const = 0;
  virtual std::optional<MultiArray> encodeFeatures(const MultiArray& features) = 0;
};

class AudioEncoder : public AudioEncoding, public WhisperMLModel {
 public:
  std::optional<int64_t> embedSize() const override { return getModelOutputDimention(model(), "encoder_output_embeds", 1); }
  std::optional<int64_t> sequenceLength() const { return getModelOutputDimention(model(), "encoder_output_embeds", 3); }
  std::optional<MultiArray> encodeFeatures(const MultiArray& features) override;
};

}  // namespace murmeln
