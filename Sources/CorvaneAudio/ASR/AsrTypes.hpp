#pragma once
// Value records shared by the Parakeet recognizer: configuration, per-token timings, results,
// metrics and the recognizer's error type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAudio/ASR/TDT/TdtConfig.hpp"

namespace corvane {

struct ASRConfig {
  int64_t sampleRate = 16000;
  TdtConfig tdtConfig{};
  // Whether file transcription may take the disk-backed, chunk-by-chunk road.
  bool streamingEnabled = true;
  // Estimated length (samples at sampleRate) above which file transcription takes that road.
  int64_t streamingThreshold = 480000;

  static const ASRConfig& defaultConfig() {
    static const ASRConfig value{};
    return value;
  }
};

// Which of the recognizer's two decoder states a call uses.
enum class AudioSource { microphone, system };

struct TokenTiming {
  std::string token;
  int64_t tokenId = 0;
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;
  float confidence = 0;

  bool operator==(const TokenTiming&) const = default;
  std::string toJson() const;
  static TokenTiming fromJson(std::string_view json);  // throws std::invalid_argument
};

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;  // seconds
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;            // audio seconds per wall-clock second
  float peakMemoryMB = 0;    // MiB
  std::optional<float> gpuUtilization;  // percent

  bool operator==(const ASRPerformanceMetrics&) const = default;
  std::string summary() const;
  std::string toJson() const;
  static ASRPerformanceMetrics fromJson(std::string_view json);  // throws std::invalid_argument
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;        // seconds of audio
  double processingTime = 0;  // seconds
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  bool operator==(const ASRResult&) const = default;

  // Real-time factor, narrowed to float before dividing (a zero processing time gives inf).
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  std::string toJson() const;
  static ASRResult fromJson(std::string_view json);  // throws std::invalid_argument
};

class ASRError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(const std::string& message);
  static ASRError unsupportedPlatform(const std::string& message);
  static ASRError streamingConversionFailed(const std::string& underlyingDescription);
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::string& underlyingDescription);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const noexcept { return kind_; }
  // The payload message of processingFailed and unsupportedPlatform; empty otherwise.
  const std::string& message() const noexcept { return message_; }
  std::string errorDescription() const { return what(); }

 private:
  ASRError(Kind kind, const std::string& description, std::string message = {})
      : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace corvane
