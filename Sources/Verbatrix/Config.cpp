#include "Verbatrix/Config.hpp"

#include <cstdio>

#include "Platform/Foundation/Paths.hpp"

namespace verbatrix {

namespace {

struct STTModelRow {
  STTModel model;
  std::string_view raw;
  std::string_view display;
  std::string_view engine;
  const char* whisperFolder;
  bool merged;
};

constexpr STTModelRow kSTTModels[] = {
    {STTModel::whisperSmall, "whisper-small", "Whisper Small (fast)", "Murmeln", "openai_whisper-small", true},
    {STTModel::whisperLargeTurbo, "whisper-large-turbo", "Whisper Large Turbo (best)", "Murmeln",
     "openai_whisper-large-v3_turbo", true},
    {STTModel::parakeet, "parakeet", "Parakeet v3 (English)", "Parakeet", nullptr, false},
    {STTModel::gigaam, "gigaam", "GigaAM v3 (Russian)", "GigaAM", nullptr, false},
};

const STTModelRow& row(STTModel model) {
  for (const auto& r : kSTTModels)
    if (r.model == model) return r;
  return kSTTModels[0];
}

}  // namespace

std::string_view rawValue(STTModel model) { return row(model).raw; }
std::string_view displayName(STTModel model) { return row(model).display; }
std::string_view engine(STTModel model) { return row(model).engine; }
std::optional<std::string> whisperModelName(STTModel model) {
  const char* folder = row(model).whisperFolder;
  return folder ? std::optional<std::string>(folder) : std::nullopt;
}
bool prefersMergedAudio(STTModel model) { return row(model).merged; }

std::optional<STTModel> sttModelFromRawValue(std::string_view raw) {
  for (const auto& r : kSTTModels)
    if (r.raw == raw) return r.model;
  return std::nullopt;
}

std::string_view rawValue(SummaryQuality quality) {
  return quality == SummaryQuality::thorough ? "thorough" : "quick";
}
std::string_view displayName(SummaryQuality quality) {
  return quality == SummaryQuality::thorough ? "Thorough" : "Quick";
}
std::optional<SummaryQuality> summaryQualityFromRawValue(std::string_view raw) {
  if (raw == "quick") return SummaryQuality::quick;
  if (raw == "thorough") return SummaryQuality::thorough;
  return std::nullopt;
}

std::string Config::resolvedOutputDirectory() const { return platform::expandTilde(outputDirectory); }

std::string formatSeconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", seconds);
  std::string text(buf);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace verbatrix
