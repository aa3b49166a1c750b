#pragma once
// One model call of a summary run, as the summarizer and the meeting-summary pipeline make it:
// timed with the wall clock, recorded in the run's debug log when it succeeds, and turned into
// SummarizerError::cancelled once the run's stop is requested, whatever the engine returned.
// A cancelled run must not go on with a reply cut short.

#include <optional>
#include <stop_token>
#include <string>

#include "Verbatrix/Summarization/Summarizer.hpp"

namespace verbatrix {

struct EngineCall {
  SummaryEngine& engine;
  PipelineDebugLogger* debugLogger = nullptr;
  std::stop_token stop;

  // No limit: the engine's own.
  std::string operator()(const std::string& phase, const std::string& transcript, const std::string& systemPrompt,
                         const std::string& userPrompt, std::optional<int> maxTokens = std::nullopt) const;
  void throwIfCancelled() const;
};

}  // namespace verbatrix
