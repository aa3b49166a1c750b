#pragma once
// Runs transcription and summarization after a recording. The coordinator creates it, hands it
// every merged recording and changes its engines when the settings change. All of its state
// belongs to the coordinator's queue, which it is given.
//
// The transcription and summary work arrives with those subsystems; this pipeline keeps their
// public surface (engines, flags, folder watcher control) and accepts merged files.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/ErrorReporter.hpp"
#include "Verbatrix/Summarization/Summarizer.hpp"
#include "Verbatrix/Transcription/PipelineProgress.hpp"
#include "Verbatrix/Transcription/Transcriber.hpp"

namespace verbatrix {

// Scans the output folder for recordings whose merge, transcript or summary is missing.
class OutputDirectoryWatcher {
 public:
  OutputDirectoryWatcher(std::string outputDirectory, double scanIntervalSeconds, double minFileAgeSeconds);
  ~OutputDirectoryWatcher();
  void start(std::function<void()> handler);
  void stop();

  const std::string& outputDirectory() const { return outputDirectory_; }
  bool isRunning() const { return running_; }

 private:
  std::string outputDirectory_;
  double scanIntervalSeconds_;
  double minFileAgeSeconds_;
  std::function<void()> handler_;
  bool running_ = false;
};

class PostRecordingPipeline : public std::enable_shared_from_this<PostRecordingPipeline> {
 public:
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

  std::shared_ptr<Summarizer> summarizer() const { return summarizer_; }
  std::shared_ptr<Transcriber> transcriber() const { return transcriber_; }
  const OutputDirectoryWatcher* directoryWatcher() const { return directoryWatcher_.get(); }
  // Merged files handed over so far, oldest first.
  const std::vector<std::string>& acceptedFiles() const { return acceptedFiles_; }

  // --- Any thread but the queue; blocks ---
  void waitForCompletion(double timeoutSeconds);

 private:
  PostRecordingPipeline(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<Summarizer> summarizer,
                        std::shared_ptr<MLXSummarizer> mlxEngine, std::shared_ptr<ErrorReporter> errorReporter,
                        platform::SerialQueue& queue);
  void publishBusyFlags();

  std::shared_ptr<ErrorReporter> errorReporter_;
  platform::SerialQueue& queue_;
  std::shared_ptr<Transcriber> transcriber_;
  std::shared_ptr<Summarizer> summarizer_;
  std::shared_ptr<MLXSummarizer> mlxEngine_;
  std::unique_ptr<OutputDirectoryWatcher> directoryWatcher_;
  Status status_;
  std::vector<std::string> acceptedFiles_;
  // Mirrors of the two busy flags for waitForCompletion, which runs off the queue.
  std::atomic<bool> transcribingMirror_{false};
  std::atomic<bool> summarizingMirror_{false};
};

}  // namespace verbatrix
