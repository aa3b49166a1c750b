#include "Verbatrix/Summarization/EngineCall.hpp"

#include <chrono>

#include "Verbatrix/Summarization/PipelineDebugLogger.hpp"

namespace verbatrix {

std::string EngineCall::operator()(const std::string& phase, const std::string& transcript,
                                   const std::string& systemPrompt, const std::string& userPrompt,
                                   std::optional<int> maxTokens) const {
  throwIfCancelled();
  const auto start = std::chrono::system_clock::now();
  std::string reply;
  try {
    reply = maxTokens ? engine.summarize(transcript, systemPrompt, userPrompt, *maxTokens, stop)
                      : engine.summarize(transcript, systemPrompt, userPrompt, stop);
  } catch (...) {
    throwIfCancelled();
    throw;
  }
  throwIfCancelled();
  const std::chrono::duration<double> duration = std::chrono::system_clock::now() - start;
  if (debugLogger) debugLogger->logPhase(phase, systemPrompt, userPrompt, reply, duration.count());
  return reply;
}

void EngineCall::throwIfCancelled() const {
  if (stop.stop_requested()) throw SummarizerError::cancelled();
}

}  // namespace verbatrix
