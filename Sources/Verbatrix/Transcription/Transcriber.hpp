#pragma once
// Turns one merged recording into its SRT transcript. Model loading runs once in the background
// and is kept; transcription requests run one at a time, in arrival order, on their own worker,
// because the engines may not run two calls at once. Outcomes arrive through callbacks on the
// worker threads.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchGroup.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Verbatrix/Transcription/TranscriptionTypes.hpp"
#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

namespace verbatrix {

// Whether a model load's error means that the models' files were there but the runtime cannot use
// them (a graph or descriptor that does not fit), rather than that the files could not be had.
bool isModelLoadFailure(const std::exception_ptr& error);

class Transcriber : public std::enable_shared_from_this<Transcriber> {
 public:
  static constexpr int sttSampleRate = 16000;

  // The result, or the error that ended the request.
  using CompletionCallback =
      std::function<void(const std::string& path, std::optional<TranscriptionResult> result, std::exception_ptr error)>;
  using ModelsReadyCallback = std::function<void(std::exception_ptr error)>;  // null: success

  static std::shared_ptr<Transcriber> create(std::shared_ptr<TranscriptionPipeline> pipeline,
                                             std::shared_ptr<TrackExtracting> trackExtractor);
  // Wraps the engines in a SeparateTracksPipeline.
  static std::shared_ptr<Transcriber> create(std::shared_ptr<SpeechRecognizer> speechRecognizer,
                                             std::shared_ptr<SpeakerDiarizer> speakerDiarizer,
                                             std::shared_ptr<TrackExtracting> trackExtractor);
  ~Transcriber();

  // Callbacks: set on the owner's queue; each request reads them once when it reports.
  void setOnTranscriptionComplete(CompletionCallback callback);
  void setOnProgress(ProgressCallback callback);
  void setOnModelsReady(ModelsReadyCallback callback);

  const TranscriptionPipeline& pipeline() const { return *pipeline_; }

  bool modelsReady() const;
  std::exception_ptr modelLoadingError() const;
  // Starts the background load unless one was started already (and not cleared since).
  void startLoadingModels();
  // Blocks until the load ends; throws its error, or modelsNotStarted without a load.
  void waitForModels();
  // Cancels a running load, unloads every engine; a stored load error stays.
  void unloadModels();

  // Queues a request and returns at once. False (and nothing queued) when an earlier model load
  // failed: this object will never transcribe.
  bool transcribeAsync(const std::string& mergedPath);
  // The request itself, on the calling thread: runs the strategy and writes the transcript.
  TranscriptionResult transcribe(const std::string& mergedPath);
  // Requests queued or running whose completion has not been reported yet.
  int pendingRequests() const { return pending_.load(); }
  bool waitForCompletion(std::chrono::duration<double> timeout);
  // Cancels every request and the load, and clears the callbacks: nothing more is reported.
  void cancel();
  // cancel(), then waits up to `timeout` for a running load or request to return, so that no
  // worker is still inside an engine (a download, say) when its owner and the process go away.
  // Returns false when the wait ran out.
  bool shutdown(std::chrono::duration<double> timeout);

  static std::vector<TranscriptSegment> groupIntoSegments(const std::vector<LabeledWord>& words);
  static void writeSRT(const TranscriptionResult& result, const std::string& path);
  static std::string transcriptPath(const std::string& mergedPath);

 private:
  void detachModelLoad();
  struct LoadTask;
  struct Request;
  Transcriber(std::shared_ptr<TranscriptionPipeline> pipeline, std::shared_ptr<TrackExtracting> trackExtractor);
  void runLoad(const std::shared_ptr<LoadTask>& task);
  void runRequest(const std::shared_ptr<Request>& request);
  std::shared_ptr<LoadTask> currentLoadTask() const;

  std::shared_ptr<TranscriptionPipeline> pipeline_;
  std::shared_ptr<TrackExtracting> trackExtractor_;

  mutable std::mutex callbackLock_;
  CompletionCallback onTranscriptionComplete_;
  ProgressCallback onProgress_;
  ModelsReadyCallback onModelsReady_;

  mutable std::mutex modelStateLock_;
  bool modelsReady_ = false;
  std::exception_ptr modelLoadingError_;
  std::shared_ptr<LoadTask> modelLoadingTask_;  // guarded by modelStateLock_

  std::mutex inflightTaskLock_;
  std::list<std::shared_ptr<Request>> inflight_;
  std::atomic<int> pending_{0};
  std::shared_ptr<platform::DispatchGroup> inflightGroup_ = std::make_shared<platform::DispatchGroup>();

  platform::SerialQueue loadQueue_{"com.quorvix.verbatrix.transcriber.load"};
  platform::SerialQueue workQueue_{"com.quorvix.verbatrix.transcriber"};
};

}  // namespace verbatrix
