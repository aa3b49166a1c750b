#include "CorvaneAudio/TTS/PocketTTS/PocketTtsManager.hpp"

#include <string_view>

#include "CorvaneAudio/Shared/PackageDefaults.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/Shared/TtsFiles.hpp"

namespace corvane {

PocketTtsManager::PocketTtsManager(std::string defaultVoice)
    : logger_(defaults::PocketTtsManager::loggerCategory), defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

void PocketTtsManager::initialize() {
  modelStore_.loadIfNeeded();
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

std::string PocketTtsManager::startingVoice(const std::optional<std::string>& voice) const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
  return voice ? *voice : defaultVoice_;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss,
                                                                           std::optional<std::uint64_t> seed) {
  const std::string resolved = startingVoice(voice);
  return PocketTtsSynthesizer::withModelStore(
      modelStore_, [&] { return PocketTtsSynthesizer::synthesize(text, resolved, temperature, seed, deEss); });
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss, std::optional<std::uint64_t> seed) {
  return synthesizeDetailed(text, voice, temperature, deEss, seed).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, std::optional<std::uint64_t> seed) {
  startingVoice(std::nullopt);  // only the initialised state matters here
  return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
           return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, seed, deEss);
         }).audio;
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        std::optional<std::uint64_t> seed) {
  const std::vector<std::uint8_t> audio = synthesize(text, voice, temperature, deEss, seed);
  ttsfiles::replaceFile(outputURL, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_.isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
  modelStore_.loadMimiEncoderIfNeeded();
  return modelStore_.cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
  modelStore_.loadMimiEncoderIfNeeded();
  return modelStore_.cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& voiceFile) {
  PocketTtsVoiceData voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
  return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace corvane
