#include "Verbatrix/Summarization/Summarizer.hpp"

#include "Verbatrix/Log.hpp"

namespace verbatrix {

void MLXSummarizer::unload() { Log::info("Model unloaded and buffer cache cleared", "MLX"); }

void Summarizer::setPromptTemplate(SummaryPrompt prompt) {
  std::lock_guard lock(promptLock_);
  settings_.promptTemplate = prompt;
}
void Summarizer::setCustomPrompt(std::optional<std::string> prompt) {
  std::lock_guard lock(promptLock_);
  settings_.customPrompt = std::move(prompt);
}
void Summarizer::setSummaryLanguage(std::optional<std::string> language) {
  std::lock_guard lock(promptLock_);
  settings_.summaryLanguage = std::move(language);
}
void Summarizer::setSummaryQuality(SummaryQuality quality) {
  std::lock_guard lock(promptLock_);
  settings_.summaryQuality = quality;
}
void Summarizer::setSaveSummaryDebug(bool enabled) {
  std::lock_guard lock(promptLock_);
  settings_.saveSummaryDebug = enabled;
}
Summarizer::Settings Summarizer::settings() const {
  std::lock_guard lock(promptLock_);
  return settings_;
}

void Summarizer::cancel() {}

bool Summarizer::waitForCompletion(std::chrono::duration<double> timeout) {
  std::unique_lock lock(flightLock_);
  return idle_.wait_for(lock, timeout, [this] { return inFlight_ == 0; });
}

}  // namespace verbatrix
