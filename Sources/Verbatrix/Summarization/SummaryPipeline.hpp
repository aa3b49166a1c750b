#pragma once
// The meeting-summary template: detects the conversation's language (or takes the transcriber's),
// translates its English prompts for other languages, summarises in one call or a refine chain,
// checks the output and tries once more when the check fails, refines once in thorough quality
// and appends action items. One object serves one run, on the caller's thread.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Verbatrix/Config.hpp"
#include "Verbatrix/Summarization/EngineCall.hpp"
#include "Verbatrix/Summarization/Summarizer.hpp"

namespace verbatrix {

class SummaryPipeline {
 public:
  static constexpr int maxWordsPerChunk = Summarizer::maxWordsPerChunk;

  // `debugLogger` may be null. A requested `stop` ends the run with SummarizerError::cancelled.
  SummaryPipeline(std::shared_ptr<SummaryEngine> engine, SummaryQuality quality,
                  std::optional<std::string> targetLanguage, PipelineDebugLogger* debugLogger,
                  std::stop_token stop = {});

  // The summary text. Throws SummarizerError (emptyTranscript, pipelineAborted) or the summary
  // call's own error; the steps that only improve the summary absorb theirs.
  std::string summarize(const TranscriptionResult& result, const ProgressCallback& onProgress = nullptr);

  // None when the text is acceptable, else the reason.
  static std::optional<std::string> validateOutput(std::string_view text);
  // The language code a model's reply names; "en" when it names none.
  static std::string parseLanguageCode(std::string_view reply);

 private:
  // In this order: the order in which they are sent for translation.
  struct TranslatedPrompts {
    std::string summarizeSystem, summarizeUser, refineSystem, refineUser, actionItemsSystem, actionItemsUser,
        refineChainUser;
  };
  static TranslatedPrompts englishPrompts();
  static TranslatedPrompts englishPromptsWithSuffix(const std::string& languageName);
  std::string detectLanguage(const std::string& transcript, const std::optional<std::string>& transcriptionLanguage);
  TranslatedPrompts translatePrompts(const std::string& languageName);
  std::string summarizeTranscript(const std::string& transcript, const TranslatedPrompts& prompts);
  std::string refineSummarize(const std::vector<TranscriptSegment>& segments, const TranslatedPrompts& prompts,
                              const ProgressCallback& onProgress);

  std::shared_ptr<SummaryEngine> engine_;
  SummaryQuality quality_;
  PipelineDebugLogger* debugLogger_;
  std::optional<std::string> targetLanguage_;
  EngineCall call_;
};

}  // namespace verbatrix
