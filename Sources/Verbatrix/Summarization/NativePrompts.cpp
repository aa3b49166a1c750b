#include "Verbatrix/Summarization/NativePrompts.hpp"

namespace verbatrix {

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

}  // namespace

std::string Prompts::summarizeUser(std::string_view transcript) {
  return join({"Retell this meeting in plain narrative text, as if telling a colleague what was discussed. No tables, "
               "no numbered lists, no checklists, no formal sections like \"Risks\" or \"Executive Summary\". Just "
               "flowing paragraphs: what was discussed, what was decided, who said what. Mention names and specific "
               "details.\n\n",
               transcript});
}

std::string Prompts::refineUser(std::string_view summary, std::string_view transcript) {
  return join({"Improve this retelling. Add missing details from the transcript, fix errors, remove repetition. Do not "
               "turn it into a list or checklist \u2014 keep it as flowing text.\n\nRetelling:\n",
               summary, "\n\nTranscript:\n", transcript});
}

std::string Prompts::actionItemsUser(std::string_view summary) {
  return join({"List all action items, decisions, and agreements from this retelling. One bullet per item. Include who "
               "is responsible.\n\n",
               summary});
}

std::string Prompts::refineChainUser(std::string_view currentSummary, std::string_view chunkTranscript) {
  return join({"Here is the retelling so far:\n", currentSummary,
               "\n\nAdd information from this next section. Keep everything from the existing retelling. Add any new "
               "topics or decisions. Do not repeat anything. Write in flowing text, no lists.\n\nNext section:\n---\n",
               chunkTranscript, "\n---"});
}

std::string Prompts::translatePromptUser(std::string_view text, std::string_view languageName) {
  return join({"Translate to ", languageName, ":\n\n", text});
}

}  // namespace verbatrix
