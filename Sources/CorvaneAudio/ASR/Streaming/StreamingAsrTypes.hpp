#pragma once
// Value records of sliding-window streaming recognition: the window configuration with its
// presets, the update published for every recognised window, and the error type.

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {

struct StreamingAsrConfig {
  double chunkSeconds = 15.0;               // centre of each window, and the hop between windows
  double hypothesisChunkSeconds = 2.0;      // carried; the manager does not read it
  double leftContextSeconds = 10.0;         // audio before the centre each window also covers
  double rightContextSeconds = 2.0;         // audio after the centre a full window also covers
  double minContextForConfirmation = 10.0;  // seconds received below which no window is confirmed
  double confirmationThreshold = 0.85;      // lowest window confidence that confirms it

  static StreamingAsrConfig defaultConfig() { return {}; }
  static StreamingAsrConfig streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }
  // Left context 10 s, right 2 s, minimum context 10 s; hypothesis min(chunk x 0.5, 1.0).
  static StreamingAsrConfig custom(double chunkDuration, double confirmationThreshold);
  bool operator==(const StreamingAsrConfig&) const = default;
};

struct StreamingTranscriptionUpdate {
  std::string text;  // after vocabulary rescoring when that applied
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<int64_t> tokenIds;         // what this window added to the stream
  std::vector<TokenTiming> tokenTimings;  // seconds from the start of the stream

  std::vector<std::string> tokens() const;
};

class StreamingAsrError : public std::runtime_error {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  static StreamingAsrError streamAlreadyExists(AudioSource source);
  static StreamingAsrError audioBufferProcessingFailed(const std::string& underlyingDescription);
  static StreamingAsrError audioConversionFailed(const std::string& underlyingDescription);
  static StreamingAsrError modelProcessingFailed(const std::string& underlyingDescription);
  static StreamingAsrError invalidConfiguration(const std::string& message);
  static StreamingAsrError modelsNotLoaded();
  static StreamingAsrError bufferOverflow();

  Kind kind() const noexcept { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  StreamingAsrError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// "microphone" or "system".
std::string audioSourceName(AudioSource source);

}  // namespace corvane
