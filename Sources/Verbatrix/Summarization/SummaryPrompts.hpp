#pragma once
// Summary templates offered in the menu and stored in the settings by raw value. Each carries the
// system prompt and the user-prompt template (with the placeholder "{transcript}") that the
// summarizer sends; the meeting summary runs through the summary pipeline's own texts instead.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace verbatrix {

enum class SummaryPrompt { meetingSummary, actionItems, detailedNotes, custom };

inline constexpr std::array<SummaryPrompt, 4> allSummaryPrompts = {
    SummaryPrompt::meetingSummary, SummaryPrompt::actionItems, SummaryPrompt::detailedNotes,
    SummaryPrompt::custom};

std::string_view rawValue(SummaryPrompt prompt);
std::string_view displayName(SummaryPrompt prompt);
// Empty for `custom`, whose system prompt the summarizer supplies.
std::string_view systemPrompt(SummaryPrompt prompt);
// "{transcript}" alone for `custom`.
std::string_view userPromptTemplate(SummaryPrompt prompt);
// Exact, case-sensitive match of a stored raw value.
std::optional<SummaryPrompt> summaryPromptFromRawValue(std::string_view raw);
// The ready-made templates: every case but `custom`, in declaration order.
std::vector<SummaryPrompt> summaryPromptPresets();

}  // namespace verbatrix
