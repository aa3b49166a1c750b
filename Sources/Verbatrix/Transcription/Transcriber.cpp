#include "Verbatrix/Transcription/Transcriber.hpp"

#include <condition_variable>
#include <future>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "Transcriber";
std::string describe(const std::exception_ptr& error) { return errorDescription(error); }
}  // namespace

bool isModelLoadFailure(const std::exception_ptr& error) {
  using platform::nn::ModelErrc;
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const platform::nn::ModelError& e) {
    // A bundle or graph file that is absent was not fetched; anything else the runtime refused.
    return e.code() != ModelErrc::kBundleMissing && e.code() != ModelErrc::kGraphMissing;
  } catch (...) {
    return false;
  }
}

struct Transcriber::LoadTask {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool detached = false;  // cleared from the transcriber by unloadModels or cancel
  std::exception_ptr error;
  std::atomic<bool> cancelled{false};
};

struct Transcriber::Request {
  std::string path;
  std::atomic<bool> cancelled{false};
};

Transcriber::Transcriber(std::shared_ptr<TranscriptionPipeline> pipeline, std::shared_ptr<TrackExtracting> trackExtractor)
    : pipeline_(std::move(pipeline)), trackExtractor_(std::move(trackExtractor)) {}

Transcriber::~Transcriber() = default;

std::shared_ptr<Transcriber> Transcriber::create(std::shared_ptr<TranscriptionPipeline> pipeline,
                                                 std::shared_ptr<TrackExtracting> trackExtractor) {
  return std::shared_ptr<Transcriber>(new Transcriber(std::move(pipeline), std::move(trackExtractor)));
}

std::shared_ptr<Transcriber> Transcriber::create(std::shared_ptr<SpeechRecognizer> speechRecognizer,
                                                 std::shared_ptr<SpeakerDiarizer> speakerDiarizer,
                                                 std::shared_ptr<TrackExtracting> trackExtractor) {
  return create(std::make_shared<SeparateTracksPipeline>(std::move(speechRecognizer), std::move(speakerDiarizer)),
                std::move(trackExtractor));
}

void Transcriber::setOnTranscriptionComplete(CompletionCallback callback) {
  std::lock_guard lock(callbackLock_);
  onTranscriptionComplete_ = std::move(callback);
}
void Transcriber::setOnProgress(ProgressCallback callback) {
  std::lock_guard lock(callbackLock_);
  onProgress_ = std::move(callback);
}
void Transcriber::setOnModelsReady(ModelsReadyCallback callback) {
  std::lock_guard lock(callbackLock_);
  onModelsReady_ = std::move(callback);
}

bool Transcriber::modelsReady() const {
  std::lock_guard lock(modelStateLock_);
  return modelsReady_;
}

std::exception_ptr Transcriber::modelLoadingError() const {
  std::lock_guard lock(modelStateLock_);
  return modelLoadingError_;
}

std::shared_ptr<Transcriber::LoadTask> Transcriber::currentLoadTask() const {
  std::lock_guard lock(modelStateLock_);
  return modelLoadingTask_;
}

void Transcriber::startLoadingModels() {
  std::shared_ptr<LoadTask> task;
  {
    std::lock_guard lock(modelStateLock_);
    if (modelLoadingTask_) return;
    task = modelLoadingTask_ = std::make_shared<LoadTask>();
  }
  std::weak_ptr<Transcriber> weak = weak_from_this();
  loadQueue_.async([weak, task] {
    auto self = weak.lock();
    if (!self) {
      std::lock_guard lock(task->mutex);
      task->finished = true;
      task->changed.notify_all();
      return;
    }
    self->runLoad(task);
  });
}

void Transcriber::runLoad(const std::shared_ptr<LoadTask>& task) {
  std::exception_ptr error;
  try {
    for (const auto& recognizer : pipeline_->recognizers()) recognizer->loadModels();
    if (auto diarizer = pipeline_->diarizer()) diarizer->loadModels();
  } catch (...) {
    error = std::current_exception();
  }
  ModelsReadyCallback callback;
  {
    std::lock_guard lock(callbackLock_);
    callback = onModelsReady_;
  }
  if (!error) {
    {
      std::lock_guard lock(modelStateLock_);
      modelsReady_ = true;
    }
    Log::info("Models ready", kTag);
    if (callback) callback(nullptr);
  } else if (task->cancelled) {
    Log::info("Model loading cancelled", kTag);
    error = nullptr;
  } else {
    Log::info("Model loading failed (will not retry): " + describe(error), kTag);
    {
      std::lock_guard lock(modelStateLock_);
      modelLoadingError_ = error;
    }
    if (callback) callback(error);
  }
  std::lock_guard lock(task->mutex);
  task->error = error;
  task->finished = true;
  task->changed.notify_all();
}

void Transcriber::waitForModels() {
  auto task = currentLoadTask();
  if (!task) throw TranscriberError::modelsNotStarted();
  std::unique_lock lock(task->mutex);
  task->changed.wait(lock, [&] { return task->finished || task->detached; });
  if (task->error) std::rethrow_exception(task->error);
  if (!task->finished) throw TranscriberError::modelsNotStarted();
}

// Cancels a model load in progress and lets it finish on its own: whatever it loads is dropped.
void Transcriber::detachModelLoad() {
  std::shared_ptr<LoadTask> task;
  {
    std::lock_guard lock(modelStateLock_);
    task = std::move(modelLoadingTask_);
  }
  if (task) {
    task->cancelled = true;
    std::lock_guard lock(task->mutex);
    task->detached = true;
    task->changed.notify_all();
  }
}

void Transcriber::unloadModels() {
  detachModelLoad();
  for (const auto& recognizer : pipeline_->recognizers()) recognizer->unloadModels();
  if (auto diarizer = pipeline_->diarizer()) diarizer->unloadModels();
  {
    std::lock_guard lock(modelStateLock_);
    modelsReady_ = false;
  }
  Log::info("Models unloaded to free memory", kTag);
}

bool Transcriber::transcribeAsync(const std::string& mergedPath) {
  if (const auto error = modelLoadingError()) {
    Log::info("Skipping transcription for " + mergedPath + ": model loading previously failed (" + describe(error) +
                  ")",
              kTag);
    return false;
  }
  auto request = std::make_shared<Request>();
  request->path = mergedPath;
  inflightGroup_->enter();
  ++pending_;
  {
    std::lock_guard lock(inflightTaskLock_);
    inflight_.push_back(request);
  }
  std::weak_ptr<Transcriber> weak = weak_from_this();
  workQueue_.async([weak, request, group = inflightGroup_] {
    if (auto self = weak.lock()) self->runRequest(request);
    group->leave();
  });
  return true;
}

void Transcriber::runRequest(const std::shared_ptr<Request>& request) {
  std::optional<TranscriptionResult> result;
  std::exception_ptr error;
  // A request cancelled before its turn has nothing to do.
  if (!request->cancelled) {
    try {
      result = transcribe(request->path);
    } catch (...) {
      error = std::current_exception();
    }
  }
  {
    std::lock_guard lock(inflightTaskLock_);
    inflight_.remove(request);
  }
  --pending_;
  if (request->cancelled) return;
  if (error) Log::info("Transcription failed for " + request->path + ": " + describe(error), kTag);
  CompletionCallback callback;
  {
    std::lock_guard lock(callbackLock_);
    callback = onTranscriptionComplete_;
  }
  if (callback) callback(request->path, std::move(result), error);
}

TranscriptionResult Transcriber::transcribe(const std::string& mergedPath) {
  Log::info("Starting transcription: " + mergedPath, kTag);
  if (!modelsReady() && currentLoadTask()) {
    Log::info("Waiting for models to finish loading...", kTag);
    waitForModels();
  }
  ProgressCallback onProgress;
  {
    std::lock_guard lock(callbackLock_);
    onProgress = onProgress_;
  }
  const auto pipelineResult = pipeline_->run(mergedPath, *trackExtractor_, sttSampleRate, onProgress);
  TranscriptionResult result;
  result.segments = groupIntoSegments(pipelineResult.labeledWords);
  result.speakers = pipelineResult.speakers;
  result.duration = pipelineResult.duration;
  if (onProgress) onProgress(PipelineProgress::of(PipelineProgress::Kind::writingTranscript));
  const std::string path = transcriptPath(mergedPath);
  writeSRT(result, path);
  Log::info("Wrote transcript: " + path, kTag);
  return result;
}

bool Transcriber::waitForCompletion(std::chrono::duration<double> timeout) {
  return inflightGroup_->wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

void Transcriber::cancel() {
  {
    std::lock_guard lock(inflightTaskLock_);
    for (const auto& request : inflight_) request->cancelled = true;
  }
  detachModelLoad();
  {
    std::lock_guard lock(callbackLock_);
    onTranscriptionComplete_ = nullptr;
    onProgress_ = nullptr;
    onModelsReady_ = nullptr;
  }
  Log::info("Cancelled in-flight transcription", kTag);
}

bool Transcriber::shutdown(std::chrono::duration<double> timeout) {
  cancel();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  // A marker runs only after the block before it has returned and dropped its hold on us.
  for (auto* queue : {&loadQueue_, &workQueue_}) {
    if (queue->isCurrent()) continue;  // our own block cannot wait for itself
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    queue->async([drained] { drained->set_value(); });
    if (done.wait_until(deadline) != std::future_status::ready) {
      Log::info("Shutdown went on while a model load or transcription was still running", kTag);
      return false;
    }
  }
  return true;
}

std::vector<TranscriptSegment> Transcriber::groupIntoSegments(const std::vector<LabeledWord>& words) {
  std::vector<TranscriptSegment> segments;
  if (words.empty()) return segments;
  std::string speaker = words.front().speaker;
  std::vector<TranscriptionWord> run;
  auto close = [&] {
    if (run.empty()) return;
    TranscriptSegment segment{speaker, run.front().startTime, run.back().endTime, {}, {}};
    for (const auto& word : run) {
      if (!segment.text.empty() || &word != &run.front()) segment.text += ' ';
      segment.text += trimBlanks(word.text);
    }
    segment.words = std::move(run);
    run.clear();
    segments.push_back(std::move(segment));
  };
  for (const auto& labeled : words) {
    if (labeled.speaker != speaker) {
      close();
      speaker = labeled.speaker;
    }
    run.push_back(labeled.word);
  }
  close();
  return segments;
}

void Transcriber::writeSRT(const TranscriptionResult& result, const std::string& path) { SRTWriter::write(result, path); }

std::string Transcriber::transcriptPath(const std::string& mergedPath) { return PathUtils::transcriptPath(mergedPath); }

}  // namespace verbatrix
