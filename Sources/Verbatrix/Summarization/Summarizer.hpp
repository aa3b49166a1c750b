#pragma once
// Turns the transcript of one recording into its Markdown summary "<ts>_summary.md". The
// meeting-summary template runs through SummaryPipeline; the other templates make one model call,
// or a refine chain over chunks of a long transcript, then drop repeated lines, add action items
// (custom template) and translate the result when a summary language other than English is set.
//
// The summarizer talks to a language model only through SummaryEngine. Requests run on detached
// background threads; their outcome and progress arrive through the callbacks, on those threads.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/DispatchGroup.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/Summarization/SummaryPrompts.hpp"
#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix {

class PipelineDebugLogger;

// A text generator. Calls block their thread and throw what the model throws; they may come from
// any thread, also at the same time. A requested `stop` ends a generation early.
class SummaryEngine {
 public:
  virtual ~SummaryEngine() = default;
  // The prompts hold everything the model is to read; `transcript` is given for engines that
  // want it on its own.
  virtual std::string summarize(const std::string& transcript, const std::string& systemPrompt,
                                const std::string& userPrompt, std::stop_token stop) = 0;
  // With a limit on generated tokens; by default the limit is ignored.
  virtual std::string summarize(const std::string& transcript, const std::string& systemPrompt,
                                const std::string& userPrompt, int maxTokens, std::stop_token stop) {
    (void)maxTokens;
    return summarize(transcript, systemPrompt, userPrompt, stop);
  }
  virtual std::vector<std::string> availableModels() = 0;
  virtual bool isAvailable() = 0;
};

// The message is the text shown to the user.
class SummarizerError : public std::runtime_error {
 public:
  enum class Kind { engineUnavailable, pipelineAborted, emptyTranscript, emptySummary, cancelled };
  static SummarizerError engineUnavailable(const std::string& detail);
  static SummarizerError pipelineAborted(const std::string& reason);
  static SummarizerError emptyTranscript();
  // The model's summary reply held nothing but white space.
  static SummarizerError emptySummary();
  // The run's stop was requested; nothing was written.
  static SummarizerError cancelled();
  Kind kind() const { return kind_; }

 private:
  SummarizerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

class Summarizer : public std::enable_shared_from_this<Summarizer> {
 public:
  // Word limit of the transcript one model call reads.
  static constexpr int maxWordsPerChunk = 15000;

  // The summary text, or the error that ended the request.
  using CompletionCallback =
      std::function<void(const std::string& path, std::optional<std::string> summary, std::exception_ptr error)>;

  struct Settings {
    SummaryPrompt promptTemplate = SummaryPrompt::meetingSummary;
    std::optional<std::string> customPrompt;
    std::optional<std::string> summaryLanguage;
    SummaryQuality summaryQuality = SummaryQuality::quick;
    std::string summaryModel = Config::defaultSummaryModel;  // shown in the debug log only
    bool saveSummaryDebug = false;
  };

  Summarizer(std::shared_ptr<SummaryEngine> engine, SummaryPrompt promptTemplate,
             std::optional<std::string> customPrompt, std::optional<std::string> summaryLanguage,
             SummaryQuality summaryQuality, std::string summaryModel, bool saveSummaryDebug);

  // Each takes the prompt lock for one value; a run under way sees it at its next read.
  void setPromptTemplate(SummaryPrompt prompt);
  void setCustomPrompt(std::optional<std::string> prompt);
  void setSummaryLanguage(std::optional<std::string> language);
  void setSummaryQuality(SummaryQuality quality);
  void setSummaryModel(std::string modelID);
  void setSaveSummaryDebug(bool enabled);
  Settings settings() const;

  // Callbacks run on the request's thread, under a lock that cancel() also takes: they must not
  // call back into the summarizer, and once cancel() has returned none runs any more.
  void setOnSummaryComplete(CompletionCallback callback);
  void setOnProgress(ProgressCallback callback);

  // Starts the request on a background thread and returns; the outcome comes to
  // onSummaryComplete with the same path.
  void summarizeAsync(TranscriptionResult result, std::string path);
  // The request itself, on the calling thread: writes the summary beside the recording at `path`
  // (its merged audio) and returns its text. A requested `stop` ends it with
  // SummarizerError::cancelled and nothing written.
  std::string summarize(const TranscriptionResult& result, const std::string& path, std::stop_token stop = {});
  // Stops the latest request and detaches both callbacks.
  void cancel();
  // True when every request started has ended within the time.
  bool waitForCompletion(std::chrono::duration<double> timeout);

  std::vector<std::string> availableModels() { return engine_->availableModels(); }
  bool isAvailable() { return engine_->isAvailable(); }

  // ---- Text rules, shared with SummaryPipeline ----
  // "You" -> "Host", "Them" -> "Speaker 1", "Unknown" -> "Unknown Speaker", "S<n>" -> "Speaker <n>".
  static std::string humanReadableLabel(const std::string& speaker);
  // "[<label>] <text>" per segment, joined by line feeds.
  static std::string formatTranscript(const TranscriptionResult& result);
  static std::string formatSegments(const std::vector<TranscriptSegment>& segments);
  // Whole segments, at most maxWordsPerChunk words of text each unless one segment is longer;
  // each chunk after the first starts with the last segment of the one before.
  static std::vector<std::vector<TranscriptSegment>> chunkSegments(const std::vector<TranscriptSegment>& segments);
  // Drops repeated paragraphs, repeated lines and blocks of two to four lines repeated at once.
  static std::string deduplicateLines(std::string_view text);
  // At least one line starting with "- " or "* ".
  static bool hasActionItems(std::string_view text);
  // "<dir>/<ts>_merged.m4a" -> "<dir>/<ts>_summary.md" (and "_summary_debug.md"), the same paths
  // the folder watcher looks for.
  static std::string summaryPath(const std::string& recordingPath);
  static std::string summaryDebugPath(const std::string& recordingPath);

 private:
  struct Run;
  struct Prompts {
    std::string system, user;
  };
  Prompts buildPrompts(const std::string& transcript) const;
  std::string refineSummarize(Run& run, const TranscriptionResult& result, const std::string& systemPrompt);
  std::string extractActionItems(Run& run, std::string summary);
  std::string translate(Run& run, std::string summary);
  void report(const PipelineProgress& progress);
  template <class T>
  T read(T Settings::*field) const;

  std::shared_ptr<SummaryEngine> engine_;
  mutable std::mutex promptLock_;
  Settings settings_;

  std::mutex callbackLock_;
  CompletionCallback onSummaryComplete_;
  ProgressCallback onProgress_;

  std::shared_ptr<platform::DispatchGroup> inflightGroup_ = std::make_shared<platform::DispatchGroup>();
  std::mutex inflightTaskLock_;
  std::shared_ptr<std::stop_source> inflightTask_;
};

}  // namespace verbatrix
