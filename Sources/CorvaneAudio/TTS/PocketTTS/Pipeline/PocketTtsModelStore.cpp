#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <array>
#include <chrono>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/Shared/PackageDefaults.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/Shared/FixedDecimals.hpp"

namespace corvane {

namespace fs = std::filesystem;
using platform::nn::Model;

namespace {

std::string secondsSince(std::chrono::steady_clock::time_point start) {
  return fixedDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2);
}

platform::nn::ModelConfiguration cpuAndGPU() {
  platform::nn::ModelConfiguration configuration;
  configuration.computeUnits = platform::nn::ComputeUnits::cpuAndGPU;
  return configuration;
}

constexpr const char* kEncoderMissing = "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.";

}  // namespace

PocketTtsModelStore::PocketTtsModelStore()
    : logger_(defaults::PocketTtsModelStore::loggerSubsystem, defaults::PocketTtsModelStore::loggerCategory) {}

void PocketTtsModelStore::loadIfNeeded() {
  bool modelsLoaded = false;
  {
    std::lock_guard lock(mutex_);
    if (constantsBundle_) return;
    modelsLoaded = condStepModel_.has_value();
  }
  if (!modelsLoaded) {
    const fs::path repo = PocketTtsResourceDownloader::ensureModels();  // the one wait, outside the lock
    std::lock_guard lock(mutex_);
    if (!condStepModel_) {
      repoDirectory_ = repo;
      logger_.info("Loading PocketTTS CoreML models...");
      const auto start = std::chrono::steady_clock::now();
      const std::array<std::string_view, 4> files = {
          ModelNames::PocketTTS::condStepFile, ModelNames::PocketTTS::flowlmStepFile,
          ModelNames::PocketTTS::flowDecoderFile, ModelNames::PocketTTS::mimiDecoderFile};
      std::vector<Model> loaded;  // all four or none
      for (const std::string_view file : files) {
        loaded.push_back(Model::load(repo / std::string(file), cpuAndGPU()));
        logger_.info("Loaded " + std::string(file));
      }
      condStepModel_ = loaded[0];
      flowlmStepModel_ = loaded[1];
      flowDecoderModel_ = loaded[2];
      mimiDecoderModel_ = loaded[3];
      logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");
    }
  }
  std::lock_guard lock(mutex_);
  if (constantsBundle_) return;
  constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(*repoDirectory_));
  logger_.info("PocketTTS constants loaded");
}

Model PocketTtsModelStore::model(const std::optional<Model>& slot, const char* missing) const {
  std::lock_guard lock(mutex_);
  if (!slot) throw PocketTTSError::modelNotFound(missing);
  return *slot;
}

Model PocketTtsModelStore::condStep() const { return model(condStepModel_, "PocketTTS cond_step model not loaded"); }
Model PocketTtsModelStore::flowlmStep() const { return model(flowlmStepModel_, "PocketTTS flowlm_step model not loaded"); }
Model PocketTtsModelStore::flowDecoder() const {
  return model(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
Model PocketTtsModelStore::mimiDecoder() const {
  return model(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
Model PocketTtsModelStore::mimiEncoder() const { return model(mimiEncoderModel_, kEncoderMissing); }

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  return *repoDirectory_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  std::lock_guard lock(mutex_);
  if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  PocketTtsVoiceData data = PocketTtsConstantsLoader::loadVoice(voice, *repoDirectory_);
  voiceCache_.emplace(voice, data);
  return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
  }
  const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder();  // outside the lock
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) repoDirectory_ = encoder.parent_path();
  if (mimiEncoderModel_) return;
  logger_.info("Loading Mimi encoder for voice cloning...");
  const auto start = std::chrono::steady_clock::now();
  mimiEncoderModel_ = Model::load(encoder, cpuAndGPU());
  logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) return false;
  std::error_code probe;
  return fs::exists(fs::symlink_status(*repoDirectory_ / std::string(ModelNames::PocketTTS::mimiEncoderFile), probe));
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
  std::lock_guard lock(mutex_);
  if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound(kEncoderMissing);
  return PocketTtsVoiceCloner::cloneVoice(audioFile, *mimiEncoderModel_);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound(kEncoderMissing);
  return PocketTtsVoiceCloner::cloneVoice(samples, *mimiEncoderModel_);
}

}  // namespace corvane
