#pragma once
// What the synthesiser loads once and then reuses: the four synthesis models, the optional Mimi
// encoder for voice cloning, the constants bundle, the repository folder and a cache of voice
// prompts keyed by the name as the caller passed it.
//
// Operations run one at a time (one lock), except that the downloads of `loadIfNeeded` and
// `loadMimiEncoderIfNeeded` run outside it, so other operations may run meanwhile and two loads
// may download at once. Models handed out are shared handles; predictions run outside the store.
// Nothing is ever unloaded: the store releases everything when it goes.
//
// `loadIfNeeded` is done only once the constants are loaded too: after a failed constants load
// the models stay, and the next call reads the constants again instead of reporting success.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsTypes.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class PocketTtsModelStore {
 public:
  PocketTtsModelStore();
  PocketTtsModelStore(const PocketTtsModelStore&) = delete;
  PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

  // Downloads the synthesis set when missing, loads the four models and the constants. Errors of
  // the downloader, the runtime and the constants loader pass through.
  void loadIfNeeded();

  // Each throws PocketTTSError::modelNotFound naming what is not loaded.
  platform::nn::Model condStep() const;
  platform::nn::Model flowlmStep() const;
  platform::nn::Model flowDecoder() const;
  platform::nn::Model mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  std::filesystem::path repoDir() const;

  // The voice prompt of a built-in voice, read once per name.
  PocketTtsVoiceData voiceData(const std::string& voice);

  // Downloads the encoder (and the synthesis set) when missing and loads the encoder only.
  void loadMimiEncoderIfNeeded();
  platform::nn::Model mimiEncoder() const;
  // Whether the encoder is on disk (not whether it is loaded); false before the folder is known.
  bool isMimiEncoderAvailable() const;

  // Clones with the loaded encoder; never loads it. The result is not cached.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);

 private:
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::optional<platform::nn::Model> condStepModel_;
  std::optional<platform::nn::Model> flowlmStepModel_;
  std::optional<platform::nn::Model> flowDecoderModel_;
  std::optional<platform::nn::Model> mimiDecoderModel_;
  std::optional<platform::nn::Model> mimiEncoderModel_;
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<std::filesystem::path> repoDirectory_;

  platform::nn::Model model(const std::optional<platform::nn::Model>& slot, const char* missing) const;
};

}  // namespace corvane
