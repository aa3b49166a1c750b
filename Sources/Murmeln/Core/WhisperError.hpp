#pragma once
// The package's one error type: a case and the message chosen where it is raised. what() is the
// message itself. Cancellation of a run is its own type, CancellationError.

#include <stdexcept>
#include <string>
#include <string_view>

namespace murmeln {

class WhisperError : public std::runtime_error {
 public:
  enum class Case {
    tokenizerUnavailable,
    modelsUnavailable,
    prefillFailed,
    audioProcessingFailed,
    decodingLogitsFailed,
    segmentingFailed,
    loadAudioFailed,
    prepareDecoderInputsFailed,
    transcriptionFailed,
    decodingFailed,
    microphoneUnavailable,
    initializationError,
  };

  WhisperError(Case kind, std::string message) : std::runtime_error(message), case_(kind) {}
  Case kind() const noexcept { return case_; }
  std::string message() const { return what(); }
  // The message, also written at error level (as reading the description does).
  std::string errorDescription() const;

  bool operator==(const WhisperError& other) const {
    return case_ == other.case_ && std::string_view(what()) == other.what();
  }

  static WhisperError tokenizerUnavailable(std::string m = "Tokenizer is unavailable") { return {Case::tokenizerUnavailable, std::move(m)}; }
  static WhisperError modelsUnavailable(std::string m = "Models are unavailable") { return {Case::modelsUnavailable, std::move(m)}; }
  static WhisperError audioProcessingFailed(std::string m) { return {Case::audioProcessingFailed, std::move(m)}; }
  static WhisperError decodingLogitsFailed(std::string m) { return {Case::decodingLogitsFailed, std::move(m)}; }
  static WhisperError segmentingFailed(std::string m) { return {Case::segmentingFailed, std::move(m)}; }
  static WhisperError loadAudioFailed(std::string m) { return {Case::loadAudioFailed, std::move(m)}; }
  static WhisperError prepareDecoderInputsFailed(std::string m) { return {Case::prepareDecoderInputsFailed, std::move(m)}; }
  static WhisperError transcriptionFailed(std::string m) { return {Case::transcriptionFailed, std::move(m)}; }
  static WhisperError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
  static WhisperError initializationError(std::string m) { return {Case::initializationError, std::move(m)}; }

 private:
  Case case_;
};

// The run was cancelled (the caller's stop token was triggered).
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled") {}
};

}  // namespace murmeln
