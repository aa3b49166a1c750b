#pragma once
// The speech engine for the two Whisper models, over the Murmeln package. Creating the recognizer
// fetches the model variant from the model hub when it is missing; the package loads the models
// at the first transcription. Whole tracks go through with fixed decoding options, and the
// package's word timings become the pipeline's words.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "Murmeln/Core/DecodingOptions.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"

namespace murmeln {
class Murmeln;
}

namespace verbatrix {

class MurmelnSpeechRecognizerError : public std::runtime_error {
 public:
  static MurmelnSpeechRecognizerError modelsNotLoaded() {
    return MurmelnSpeechRecognizerError("Murmeln models not loaded. Call loadModels() first.");
  }

 private:
  using std::runtime_error::runtime_error;
};

class MurmelnSpeechRecognizer final : public SpeechRecognizer, public ChunkProgressReporting {
 public:
  // The package's window: progress counts windows of this many samples.
  static constexpr std::size_t windowSamples = 480000;

  // `model` is the hub variant ("openai_whisper-small"); `language` the code the decoder is
  // given, or none to let a multilingual model detect it.
  MurmelnSpeechRecognizer(std::string model, std::optional<std::string> language);
  ~MurmelnSpeechRecognizer() override;

  // Creates a recognizer (downloading the variant when needed) and replaces the current one; on
  // failure the current one stays. An unload while this runs stops the download and fails the
  // load with murmeln::CancellationError, so nothing is loaded after the unload.
  void loadModels() override;
  // 16 kHz mono samples, as the pipeline extracts them for every engine.
  std::vector<TranscriptionWord> transcribe(std::span<const float> samples, int sampleRate) override;
  // Drops the recognizer (a running transcription keeps its own reference) and stops loads.
  void unloadModels() override;

  Style chunkProgressStyle() const override { return Style::percent; }
  void setOnChunkProgress(std::function<void(int, int)> hook) override;

  const std::string& modelName() const { return modelName_; }
  const std::optional<std::string>& language() const { return language_; }
  bool isLoaded() const;

  // One attempt per window at temperature 0 with word timestamps; only the first-token
  // threshold is checked. Without a language each window's language is detected.
  static murmeln::DecodingOptions decodingOptions(const std::optional<std::string>& language);
  // Words of every segment in order, trimmed of blanks (empty ones dropped), times rounded to
  // the millisecond, confidence the word's probability.
  static std::vector<TranscriptionWord> wordsOf(const std::vector<murmeln::TranscriptionResultPtr>& results);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<murmeln::Murmeln> pipe_;  // guarded by lock_
  std::stop_source loadStop_;               // guarded by lock_; replaced at each unload
  std::string modelName_;
  std::optional<std::string> language_;
  std::mutex hookLock_;
  std::function<void(int, int)> onChunkProgress_;  // guarded by hookLock_
};

}  // namespace verbatrix
