#include "Verbatrix/Summarization/SummaryPrompt.hpp"

namespace verbatrix {

std::string_view rawValue(SummaryPrompt prompt) {
  switch (prompt) {
    case SummaryPrompt::meetingSummary: return "meeting-summary";
    case SummaryPrompt::actionItems: return "action-items";
    case SummaryPrompt::detailedNotes: return "detailed-notes";
    case SummaryPrompt::custom: return "custom";
  }
  return "meeting-summary";
}

std::string_view displayName(SummaryPrompt prompt) {
  switch (prompt) {
    case SummaryPrompt::meetingSummary: return "Meeting Summary";
    case SummaryPrompt::actionItems: return "Action Items Only";
    case SummaryPrompt::detailedNotes: return "Detailed Notes";
    case SummaryPrompt::custom: return "Custom...";
  }
  return "Meeting Summary";
}

std::optional<SummaryPrompt> summaryPromptFromRawValue(std::string_view raw) {
  for (SummaryPrompt p : allSummaryPrompts)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::vector<SummaryPrompt> summaryPromptPresets() {
  std::vector<SummaryPrompt> presets;
  for (SummaryPrompt p : allSummaryPrompts)
    if (p != SummaryPrompt::custom) presets.push_back(p);
  return presets;
}

}  // namespace verbatrix
