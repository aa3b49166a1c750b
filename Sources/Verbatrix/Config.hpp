#pragma once
// The application's settings: one plain record. The settings store fills it at start-up, the
// coordinator holds the current copy and every recording component gets its own copy.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Verbatrix/Summarization/SummaryPrompts.hpp"

namespace verbatrix {

enum class STTModel { whisperSmall, whisperLargeTurbo, parakeet, gigaam };

inline constexpr std::array<STTModel, 4> allSTTModels = {
    STTModel::whisperSmall, STTModel::whisperLargeTurbo, STTModel::parakeet, STTModel::gigaam};

std::string_view rawValue(STTModel model);
std::string_view displayName(STTModel model);
// The recognizer family named in the start-up banner.
std::string_view engine(STTModel model);
// Folder of the Whisper model; absent for the models that are not Whisper models.
std::optional<std::string> whisperModelName(STTModel model);
// Whisper transcribes the merged mix; the others transcribe the two tracks separately.
bool prefersMergedAudio(STTModel model);
std::optional<STTModel> sttModelFromRawValue(std::string_view raw);

enum class SummaryQuality { quick, thorough };

inline constexpr std::array<SummaryQuality, 2> allSummaryQualities = {SummaryQuality::quick,
                                                                       SummaryQuality::thorough};

std::string_view rawValue(SummaryQuality quality);
std::string_view displayName(SummaryQuality quality);
std::optional<SummaryQuality> summaryQualityFromRawValue(std::string_view raw);

struct Config {
  static constexpr const char* defaultSummaryModel = "mlx-community/Qwen3.5-2B-MLX-4bit";

  std::string outputDirectory = "~/Documents/Verbatrix";
  int sampleRate = 48000;
  int channels = 1;
  int bitsPerSample = 16;
  double gracePeriodSeconds = 3.0;
  double debounceSeconds = 0.5;
  bool keepWAVFiles = false;
  bool transcriptionEnabled = false;
  STTModel sttModel = STTModel::whisperSmall;
  std::optional<std::string> sttLanguage;
  bool summaryEnabled = false;
  SummaryPrompt summaryPrompt = SummaryPrompt::meetingSummary;
  std::optional<std::string> summaryCustomPrompt;
  std::string summaryModel = defaultSummaryModel;
  std::optional<std::string> summaryLanguage;
  SummaryQuality summaryQuality = SummaryQuality::quick;
  bool saveSummaryDebug = false;

  // outputDirectory with a leading "~" or "~user" expanded; nothing else changes.
  std::string resolvedOutputDirectory() const;

  bool operator==(const Config&) const = default;
};

// Durations print with at least one fractional digit: 3 -> "3.0", 0.25 -> "0.25".
std::string formatSeconds(double seconds);

}  // namespace verbatrix
