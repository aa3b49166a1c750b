#include "Verbatrix/Summarization/SummaryPrompts.hpp"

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

std::string_view systemPrompt(SummaryPrompt prompt) {
  switch (prompt) {
    case SummaryPrompt::meetingSummary:
      return "You condense meeting transcripts into brief notes. Write plain paragraphs, not reports or analyses. "
             "Do not add structure, categories, or formatting that was not in the original. Just compress what was "
             "said. Only include information explicitly stated. Never invent details. Write in the same language as "
             "the transcript.";
    case SummaryPrompt::actionItems:
      return "Extract action items from meeting transcripts. Only include items explicitly mentioned. Never invent "
             "tasks. Write in the same language as the transcript.";
    case SummaryPrompt::detailedNotes:
      return "Create detailed meeting notes from transcripts. Preserve important details, quotes, and context. Write "
             "in the same language as the transcript.";
    case SummaryPrompt::custom: return "";
  }
  return "";
}

std::string_view userPromptTemplate(SummaryPrompt prompt) {
  switch (prompt) {
    case SummaryPrompt::meetingSummary:
      return "Write brief notes for this meeting. Cover all topics that were discussed in a few short paragraphs. "
             "Include any decisions that were made and any action items or next steps. Do not repeat anything. Write "
             "in the same language as the transcript.\n\nTranscript:\n---\n{transcript}\n---";
    case SummaryPrompt::actionItems:
      return "Extract all action items from this transcript.\nFor each, state what needs to be done and who is "
             "responsible.\n\nTranscript:\n---\n{transcript}\n---";
    case SummaryPrompt::detailedNotes:
      return "Create detailed notes from this meeting. Include:\n- Discussion timeline with key points per topic\n- "
             "All decisions with context\n- Action items with owners and deadlines\n- Important quotes or "
             "statements\n- Open questions and next steps\n\nTranscript:\n---\n{transcript}\n---";
    case SummaryPrompt::custom: return "{transcript}";
  }
  return "{transcript}";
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
