#pragma once
// The summary driver and its language-model engine, as the application shell sees them: the
// settings the menu changes on a running summarizer, cancellation and the in-flight wait.
// The summary work itself arrives with the summarization subsystem.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "Verbatrix/Config.hpp"
#include "Verbatrix/Summarization/SummaryPrompt.hpp"

namespace verbatrix {

// The language-model engine for one model id.
class MLXSummarizer {
 public:
  explicit MLXSummarizer(std::string modelID) : modelID_(std::move(modelID)) {}
  const std::string& modelID() const { return modelID_; }
  // Drops the loaded model and the array library's buffer cache; logs under "MLX".
  void unload();

 private:
  std::string modelID_;
};

class Summarizer {
 public:
  struct Settings {
    SummaryPrompt promptTemplate = SummaryPrompt::meetingSummary;
    std::optional<std::string> customPrompt;
    std::optional<std::string> summaryLanguage;
    SummaryQuality summaryQuality = SummaryQuality::quick;
    std::string summaryModel = Config::defaultSummaryModel;
    bool saveSummaryDebug = false;
  };

  explicit Summarizer(Settings settings) : settings_(std::move(settings)) {}

  // Each takes the prompt lock, stores one value and releases it; the next summary uses it.
  void setPromptTemplate(SummaryPrompt prompt);
  void setCustomPrompt(std::optional<std::string> prompt);
  void setSummaryLanguage(std::optional<std::string> language);
  void setSummaryQuality(SummaryQuality quality);
  void setSaveSummaryDebug(bool enabled);

  // A copy of the current settings, taken under the prompt lock.
  Settings settings() const;

  // False until the summary engine is built: the pipeline then keeps transcripts and asks for
  // no summary.
  bool available() const { return false; }

  // Cancels a running summary.
  void cancel();
  // Waits up to the timeout for a running summary; true when none runs any more.
  bool waitForCompletion(std::chrono::duration<double> timeout);

 private:
  mutable std::mutex promptLock_;
  Settings settings_;
  std::mutex flightLock_;
  std::condition_variable idle_;
  int inFlight_ = 0;
};

}  // namespace verbatrix
