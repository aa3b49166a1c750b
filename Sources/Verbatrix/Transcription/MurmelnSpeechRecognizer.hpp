#pragma once
// The speech engine for the two Whisper models. The Whisper package is not part of this build
// yet, so loading reports that plainly and the recording keeps its merged file.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "Verbatrix/Transcription/TrackStrategies.hpp"

namespace verbatrix {

class MurmelnSpeechRecognizerError : public std::runtime_error {
 public:
  static MurmelnSpeechRecognizerError modelsNotLoaded() {
    return MurmelnSpeechRecognizerError("Murmeln models not loaded. Call loadModels() first.");
  }
  static MurmelnSpeechRecognizerError notAvailable(const std::string& model) {
    return MurmelnSpeechRecognizerError("Whisper speech recognition (" + model +
                                        ") is not available in this version yet; choose Parakeet or GigaAM");
  }

 private:
  using std::runtime_error::runtime_error;
};

class MurmelnSpeechRecognizer final : public SpeechRecognizer, public ChunkProgressReporting {
 public:
  MurmelnSpeechRecognizer(std::string model, std::optional<std::string> language)
      : modelName_(std::move(model)), language_(std::move(language)) {}

  void loadModels() override { throw MurmelnSpeechRecognizerError::notAvailable(modelName_); }
  std::vector<TranscriptionWord> transcribe(std::span<const float>, int) override {
    throw MurmelnSpeechRecognizerError::modelsNotLoaded();
  }
  void unloadModels() override {}

  Style chunkProgressStyle() const override { return Style::percent; }
  void setOnChunkProgress(std::function<void(int, int)> hook) override {
    std::lock_guard lock(hookLock_);
    onChunkProgress_ = std::move(hook);
  }

  const std::string& modelName() const { return modelName_; }
  const std::optional<std::string>& language() const { return language_; }

 private:
  std::string modelName_;
  std::optional<std::string> language_;
  std::mutex hookLock_;
  std::function<void(int, int)> onChunkProgress_;
};

}  // namespace verbatrix
