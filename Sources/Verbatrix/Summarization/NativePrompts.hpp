#pragma once
// The English prompt texts of the meeting-summary pipeline. The pipeline sends them as they stand
// in English runs and has the model translate them for other languages, so every byte here is
// what the model reads.

#include <string>
#include <string_view>

namespace verbatrix {

struct Prompts {
  static constexpr std::string_view summarizeSystem = "Retell the meeting in plain language.";
  static constexpr std::string_view refineSystem = "Improve the meeting retelling. Keep the narrative style.";
  static constexpr std::string_view actionItemsSystem = "Extract action items from the meeting retelling.";
  static constexpr std::string_view languageDetectionSystem =
      "Identify the language. Reply with only the ISO 639-1 code.";
  // The transcript sample follows the two final line breaks directly.
  static constexpr std::string_view languageDetectionUser =
      "What language is this text written in? Reply with only the two-letter ISO 639-1 language code (e.g. en, ru, "
      "de, fr).\n\n";
  static constexpr std::string_view translatePromptSystem =
      "Translate the following text accurately. Output only the translation, nothing else.";

  static std::string summarizeUser(std::string_view transcript);
  static std::string refineUser(std::string_view summary, std::string_view transcript);
  static std::string actionItemsUser(std::string_view summary);
  static std::string refineChainUser(std::string_view currentSummary, std::string_view chunkTranscript);
  static std::string translatePromptUser(std::string_view text, std::string_view languageName);
};

}  // namespace verbatrix
