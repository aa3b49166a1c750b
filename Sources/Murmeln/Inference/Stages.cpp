#include "Murmeln/Inference/Stages.hpp"

#include "Murmeln/Core/Cancellation.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Inference/ModelRecords.hpp"

namespace murmeln {

std::optional<platform::nn::Model> WhisperMLModel::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void WhisperMLModel::setModel(std::optional<platform::nn::Model> model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

void WhisperMLModel::loadModel(const std::filesystem::path& url, platform::nn::ComputeUnits computeUnits,
                               bool prewarmMode) {
  platform::nn::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto loaded = platform::nn::Model::load(url, configuration);
  if (!prewarmMode) setModel(std::move(loaded));
}

void WhisperMLModel::unloadModel() { setModel(std::nullopt); }

namespace {
std::optional<int64_t> dimension(const std::map<std::string, platform::nn::FeatureDescription>& features,
                                 const std::string& name, size_t position) {
  auto it = features.find(name);
  if (it == features.end() || it->second.type != platform::nn::FeatureType::multiArray) return std::nullopt;
  const auto& shape = it->second.multiArrayConstraint.shape;
  if (position >= shape.size()) return std::nullopt;
  return shape[position];
}
}  // namespace

std::optional<int64_t> getModelInputDimention(const std::optional<platform::nn::Model>& model, const std::string& name,
                                              size_t position) {
  if (!model) return std::nullopt;
  return dimension(model->modelDescription().inputDescriptionsByName, name, position);
}

std::optional<int64_t> getModelOutputDimention(const std::optional<platform::nn::Model>& model, const std::string& name,
                                               size_t position) {
  if (!model) return std::nullopt;
  return dimension(model->modelDescription().outputDescriptionsByName, name, position);
}

std::optional<MultiArray> FeatureExtractor::logMelSpectrogram(const MultiArray& audio) {
  auto loaded = model();
  if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
  checkCancellation();
  SignpostScope signpost("ExtractAudioFeatures", Logging::FeatureExtractor::signposter());
  return MelSpectrogramOutput(loaded->prediction(MelSpectrogramInput(audio))).melspectrogramFeatures();
}

std::optional<MultiArray> AudioEncoder::encodeFeatures(const MultiArray& features) {
  auto loaded = model();
  if (!loaded) throw WhisperError::modelsUnavailable("Models are unavailable");
  checkCancellation();
  SignpostScope signpost("EncodeAudio", Logging::AudioEncoding::signposter());
  return AudioEncoderOutput(loaded->prediction(AudioEncoderInput(features))).encoder_output_embeds();
}

}  // namespace murmeln
