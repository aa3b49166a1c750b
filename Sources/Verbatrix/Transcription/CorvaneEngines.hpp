#pragma once
// Adapters over the speech package: Parakeet batch recognition and the offline diarizer. Each
// loads through the package's model cache (downloading from the configured hub when missing) and
// works on whole 16 kHz mono tracks held in memory.

#include <memory>
#include <mutex>
#include <stdexcept>

#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace corvane {
class AsrManager;
class OfflineDiarizerManager;
struct TokenTiming;
}  // namespace corvane

namespace verbatrix {

class CorvaneSpeechRecognizerError : public std::runtime_error {
 public:
  static CorvaneSpeechRecognizerError modelsNotLoaded() {
    return CorvaneSpeechRecognizerError("Speech recognition models not loaded. Call loadModels() first.");
  }

 private:
  using std::runtime_error::runtime_error;
};

class CorvaneSpeechRecognizer final : public SpeechRecognizer {
 public:
  CorvaneSpeechRecognizer();
  ~CorvaneSpeechRecognizer() override;
  void loadModels() override;
  std::vector<TranscriptionWord> transcribe(std::span<const float> samples, int sampleRate) override;
  void unloadModels() override;
  // The recognizer rejects less than one second.
  std::size_t minimumSamples() const override { return 16000; }

  // Sub-word tokens to words: a token starting with a space starts a new word.
  static std::vector<TranscriptionWord> mergeSubwords(const std::vector<corvane::TokenTiming>& tokens);

 private:
  std::mutex lock_;
  std::shared_ptr<corvane::AsrManager> manager_;
};

class CorvaneSpeakerDiarizerError : public std::runtime_error {
 public:
  static CorvaneSpeakerDiarizerError modelsNotLoaded() {
    return CorvaneSpeakerDiarizerError("Diarization models not loaded. Call loadModels() first.");
  }

 private:
  using std::runtime_error::runtime_error;
};

class CorvaneSpeakerDiarizer final : public SpeakerDiarizer {
 public:
  CorvaneSpeakerDiarizer();
  ~CorvaneSpeakerDiarizer() override;
  void loadModels() override;
  // A track in which the package finds no speech gives no segments, not an error.
  std::vector<DiarizationSegment> diarize(std::span<const float> samples, int sampleRate) override;
  void unloadModels() override;

 private:
  std::mutex lock_;
  std::shared_ptr<corvane::OfflineDiarizerManager> manager_;
};

}  // namespace verbatrix
