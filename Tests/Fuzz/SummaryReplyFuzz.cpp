// Any bytes as a language model's reply (or a language setting): every rule the summarizer runs
// on replies ends without a crash or a hang, the cleaned texts are never longer than the reply and
// a language code always comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Verbatrix/Summarization/MLXSummarizer.hpp"
#include "Verbatrix/Summarization/SummaryPipeline.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace verbatrix;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  if (MLXSummarizer::stripThinkingTokens(reply).size() > reply.size()) std::abort();
  if (Summarizer::deduplicateLines(reply).size() > reply.size()) std::abort();
  if (SummaryPipeline::parseLanguageCode(reply).empty()) std::abort();
  (void)SummaryPipeline::validateOutput(reply);
  (void)Summarizer::hasActionItems(reply);
  (void)Summarizer::humanReadableLabel(reply);
  if (text::englishLanguageName(reply).empty() && !reply.empty()) std::abort();
  return 0;
}
