#pragma once
// Runs transcription and summarization after a recording. The coordinator creates it, hands it
// every merged recording and changes its engines when the settings change.
// All of its state belongs to the coordinator's queue, which it is given; the engines report from
// their own threads and every report hops onto that queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/ErrorReporter.hpp"
#include "Verbatrix/Summarization/MLXSummarizer.hpp"
#include "Verbatrix/Summarization/Summarizer.hpp"
#include "Verbatrix/Transcription/OutputDirectoryWatcher.hpp"
#include "Verbatrix/Transcription/PipelineProgress.hpp"
#include "Verbatrix/Transcription/Transcriber.hpp"

namespace verbatrix {

class PostRecordingPipeline : public std::enable_shared_from_this<PostRecordingPipeline> {
 public:
  using Clock = std::chrono::system_clock;

  struct Status {
    bool isTranscribing = false;
    bool isSummarizing = false;
    bool isMerging = false;
    std::optional<PipelineProgress> progressStatus;
    bool transcriptionModelsReady = false;
    int fileQueueCurrent = 0;
    int fileQueueTotal = 0;

    bool operator==(const Status&) const = default;
    bool busy() const { return isTranscribing || isSummarizing || isMerging; }
  };

  // How the watcher re-merges two WAV tracks; the default is the recorder's merger reading each
  // WAV to its last byte (a killed recorder leaves headers that lag the data).
  using MergeFunction = std::function<void(const std::string& mic, const std::string& system, const std::string& out)>;

  static std::shared_ptr<PostRecordingPipeline> create(std::shared_ptr<Transcriber> transcriber,
                                                       std::shared_ptr<Summarizer> summarizer,
                                                       std::shared_ptr<MLXSummarizer> mlxEngine,
                                                       std::shared_ptr<ErrorReporter> errorReporter,
                                                       platform::SerialQueue& queue);

  static std::shared_ptr<Transcriber> makeTranscriber(const Config& config);
  static std::pair<std::shared_ptr<Summarizer>, std::shared_ptr<MLXSummarizer>> makeSummarizer(const Config& config);

  // Callbacks the coordinator replaces. onStatusChange runs on the queue, except when
  // waitForCompletion calls it.
  std::function<void()> onStatusChange;
  std::function<void(const std::string& title, const std::string& message)> onError;
  std::function<bool()> isAppRecording;

  // --- Set before start(); for tests ---
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  void setMergeFunction(MergeFunction merge) { merge_ = std::move(merge); }
  // Seconds between watcher scans (0: no timer, ticks come only from scanStep) and the age a
  // file needs before the watcher touches it.
  void setWatcherTiming(double scanIntervalSeconds, double minFileAgeSeconds) {
    scanInterval_ = scanIntervalSeconds;
    minFileAge_ = minFileAgeSeconds;
  }

  // --- On the queue ---
  // Starts the folder watcher when transcription, summarization or keeping WAV files is on.
  // A watcher that already runs is stopped first, so there is never a second one.
  void start(const Config& config);
  void stop();
  void restartDirectoryWatcher(const Config& config);
  void transcribe(const std::string& mergedPath);
  void rebuildTranscriber(const Config& config);
  void disableTranscription();
  void rebuildSummarizer(const Config& config);
  void disableSummarization();
  Status status() const;
  // One watcher tick: skipped while anything runs or the coordinator records; otherwise one work
  // item of the output folder is started.
  void scanStep(const Config& config);

  std::shared_ptr<Summarizer> summarizer() const { return summarizer_; }
  std::shared_ptr<Transcriber> transcriber() const { return transcriber_; }
  const OutputDirectoryWatcher* directoryWatcher() const { return directoryWatcher_.get(); }
  // Merged files handed over for transcription so far, oldest first.
  const std::vector<std::string>& acceptedFiles() const { return acceptedFiles_; }
  std::set<std::string> failedPathsForTesting() const;

  // --- Any thread but the queue; blocks ---
  void waitForCompletion(double timeoutSeconds);

  // Lets a model load or transcription still running end first, and stops a running summary, for
  // a bounded time.
  ~PostRecordingPipeline();

 private:
  PostRecordingPipeline(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Summarizer> summarizer,
                        std::shared_ptr<MLXSummarizer> mlxEngine, std::shared_ptr<ErrorReporter> errorReporter,
                        platform::SerialQueue& queue);
  void connectTranscriber();
  void connectSummarizer();
  void onQueue(std::function<void(PostRecordingPipeline&)> work);
  void handleTranscriptionComplete(const std::string& path, std::optional<TranscriptionResult> result,
                                   std::exception_ptr error);
  void handleModelsReady(std::exception_ptr error);
  void startMerge(const std::string& mic, const std::string& system, const std::string& output, bool thenTranscribe);
  void watcherSummarize(const std::string& mergedPath, const std::string& srtPath);
  void startSummary(const TranscriptionResult& result, const std::string& mergedPath, const std::string& logLine);
  void handleSummaryComplete(const std::string& path, std::exception_ptr error);
  void publishBusyFlags();
  void changed() {
    if (onStatusChange) onStatusChange();
  }

  std::shared_ptr<ErrorReporter> errorReporter_;
  platform::SerialQueue& queue_;
  std::shared_ptr<Transcriber> transcriber_;
  std::shared_ptr<Summarizer> summarizer_;
  std::shared_ptr<MLXSummarizer> mlxEngine_;
  std::unique_ptr<OutputDirectoryWatcher> directoryWatcher_;
  Status status_;
  int transcriptionsRunning_ = 0;
  // Summaries of the current summarizer started and not yet reported; the model is unloaded when
  // the last one ends.
  int summariesRunning_ = 0;
  std::map<std::string, Clock::time_point> failedPaths_;
  // Merged files already merged again once because they could not be read.
  std::set<std::string> remerged_;
  // Transcripts with nothing to summarize (empty or unreadable), left alone for good.
  std::set<std::string> noSummary_;
  std::vector<std::string> acceptedFiles_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  MergeFunction merge_;
  double scanInterval_ = 30.0;
  double minFileAge_ = 60.0;
  // Mirrors of the two busy flags for waitForCompletion, which runs off the queue.
  std::atomic<bool> transcribingMirror_{false};
  std::atomic<bool> summarizingMirror_{false};

  static constexpr double failureCooldown = 300.0;
  // Last: its destructor lets a running re-merge finish before the fields go.
  platform::SerialQueue mergeQueue_{"com.quorvix.verbatrix.remerge"};
};

}  // namespace verbatrix
