#pragma once
// The speech package's text-to-speech entry point. It owns one model store, loads it on
// `initialize`, remembers a default voice, synthesises text into 24 kHz mono WAV data (or a
// detailed result, or a file) with a built-in voice or a voice prompt, and clones voices.
//
// Thread-safe. Operations do not hold each other up while they wait on the store, a download or a
// synthesis: two syntheses may run at once, each with its own random source and state. A
// synthesis reads the initialised flag and the default voice when it starts.
//
// Without a seed every synthesis draws a fresh one; a seed makes it reproducible.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace corvane {

class PocketTtsManager {
 public:
  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice));

  bool isAvailable() const;
  // Loads the store (downloading the models on first use). A failure leaves the manager as it was.
  void initialize();

  // Each synthesis fails with PocketTTSError::modelNotFound ("PocketTTS model not initialized")
  // before `initialize` and after `cleanup`. `voice` none: the default voice.
  std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       std::optional<std::uint64_t> seed = std::nullopt);
  std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       std::optional<std::uint64_t> seed = std::nullopt);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                           const std::optional<std::string>& voice = std::nullopt,
                                                           float temperature = PocketTtsConstants::temperature,
                                                           bool deEss = true,
                                                           std::optional<std::uint64_t> seed = std::nullopt);
  // Writes the WAV file; an existing file is replaced only once the new one is whole, so a failed
  // synthesis or write leaves it as it was.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true,
                        std::optional<std::uint64_t> seed = std::nullopt);

  void setDefaultVoice(std::string voice);
  // Marks the manager uninitialised; the store keeps its models.
  void cleanup();

  // Whether the encoder is on disk; downloads nothing.
  bool isVoiceCloningAvailable() const;
  // Load (and on first use download) the encoder, then clone; no `initialize` needed.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
  static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

 private:
  std::string startingVoice(const std::optional<std::string>& voice) const;

  AppLogger logger_;
  PocketTtsModelStore modelStore_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  bool isInitialized_ = false;
};

}  // namespace corvane
