#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"

#include "Verbatrix/Log.hpp"
#include "Platform/Foundation/Paths.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "Pipeline";
constexpr double kScanIntervalSeconds = 30.0;
constexpr double kMinFileAgeSeconds = 60.0;
}  // namespace

OutputDirectoryWatcher::OutputDirectoryWatcher(std::string outputDirectory, double scanIntervalSeconds,
                                               double minFileAgeSeconds)
    : outputDirectory_(std::move(outputDirectory)),
      scanIntervalSeconds_(scanIntervalSeconds),
      minFileAgeSeconds_(minFileAgeSeconds) {}

OutputDirectoryWatcher::~OutputDirectoryWatcher() = default;

void OutputDirectoryWatcher::start(std::function<void()> handler) {
  handler_ = std::move(handler);
  running_ = true;
  Log::info("Started watching " + outputDirectory_ + " every " +
                std::to_string(static_cast<long long>(scanIntervalSeconds_)) + "s (first scan immediate)",
            "DirWatcher");
}

void OutputDirectoryWatcher::stop() {
  handler_ = nullptr;
  running_ = false;
  Log::info("Stopped watching", "DirWatcher");
}

PostRecordingPipeline::PostRecordingPipeline(std::shared_ptr<Transcriber> transcriber,
                                             std::shared_ptr<Summarizer> summarizer,
                                             std::shared_ptr<MLXSummarizer> mlxEngine,
                                             std::shared_ptr<ErrorReporter> errorReporter,
                                             platform::SerialQueue& queue)
    : errorReporter_(std::move(errorReporter)),
      queue_(queue),
      transcriber_(std::move(transcriber)),
      summarizer_(std::move(summarizer)),
      mlxEngine_(std::move(mlxEngine)) {}

std::shared_ptr<PostRecordingPipeline> PostRecordingPipeline::create(std::shared_ptr<Transcriber> transcriber,
                                                                     std::shared_ptr<Summarizer> summarizer,
                                                                     std::shared_ptr<MLXSummarizer> mlxEngine,
                                                                     std::shared_ptr<ErrorReporter> errorReporter,
                                                                     platform::SerialQueue& queue) {
  return std::shared_ptr<PostRecordingPipeline>(new PostRecordingPipeline(
      std::move(transcriber), std::move(summarizer), std::move(mlxEngine), std::move(errorReporter), queue));
}

std::shared_ptr<Transcriber> PostRecordingPipeline::makeTranscriber(const Config& config) {
  return std::make_shared<Transcriber>(config.sttModel, config.sttLanguage);
}

std::pair<std::shared_ptr<Summarizer>, std::shared_ptr<MLXSummarizer>> PostRecordingPipeline::makeSummarizer(
    const Config& config) {
  auto engine = std::make_shared<MLXSummarizer>(config.summaryModel);
  auto summarizer = std::make_shared<Summarizer>(Summarizer::Settings{
      config.summaryPrompt, config.summaryCustomPrompt, config.summaryLanguage, config.summaryQuality,
      config.summaryModel, config.saveSummaryDebug});
  return {summarizer, engine};
}

void PostRecordingPipeline::start(const Config& config) {
  // A second start while a watcher runs would leave the first one scanning for ever.
  if (directoryWatcher_) stop();
  if (!config.transcriptionEnabled && !config.summaryEnabled && !config.keepWAVFiles) return;
  directoryWatcher_ = std::make_unique<OutputDirectoryWatcher>(platform::expandTilde(config.outputDirectory),
                                                               kScanIntervalSeconds, kMinFileAgeSeconds);
  directoryWatcher_->start([] {});
}

void PostRecordingPipeline::stop() {
  if (!directoryWatcher_) return;
  directoryWatcher_->stop();
  directoryWatcher_.reset();
}

void PostRecordingPipeline::restartDirectoryWatcher(const Config& config) {
  stop();
  start(config);
}

void PostRecordingPipeline::transcribe(const std::string& mergedPath) {
  if (!transcriber_) return;
  Log::info("Starting transcription for " + mergedPath, kTag);
  acceptedFiles_.push_back(mergedPath);
  if (onStatusChange) onStatusChange();
}

void PostRecordingPipeline::rebuildTranscriber(const Config& config) {
  if (!config.transcriptionEnabled) return;
  if (transcriber_) {
    transcriber_->cancel();
    transcriber_->unloadModels();
  }
  status_.isTranscribing = false;
  status_.progressStatus.reset();
  transcriber_ = makeTranscriber(config);
  errorReporter_->resolve(AppErrorKind::transcriptionFailed);
  errorReporter_->resolve(AppErrorKind::modelDownloadFailed);
  status_.transcriptionModelsReady = false;
  publishBusyFlags();
  Log::info("Switched STT: model=" + std::string(rawValue(config.sttModel)) +
                ", language=" + config.sttLanguage.value_or("auto"),
            kTag);
  if (onStatusChange) onStatusChange();
}

void PostRecordingPipeline::disableTranscription() {
  if (transcriber_) {
    transcriber_->cancel();
    transcriber_->unloadModels();
  }
  transcriber_.reset();
  status_.isTranscribing = false;
  status_.transcriptionModelsReady = false;
  publishBusyFlags();
  errorReporter_->resolve(AppErrorKind::transcriptionFailed);
  errorReporter_->resolve(AppErrorKind::modelDownloadFailed);
}

void PostRecordingPipeline::rebuildSummarizer(const Config& config) {
  if (!config.summaryEnabled) return;
  if (summarizer_) summarizer_->cancel();
  if (mlxEngine_) mlxEngine_->unload();
  status_.isSummarizing = false;
  status_.progressStatus.reset();
  std::tie(summarizer_, mlxEngine_) = makeSummarizer(config);
  errorReporter_->resolve(AppErrorKind::summarizationFailed);
  publishBusyFlags();
  Log::info("Rebuilt summarizer: model=" + config.summaryModel, kTag);
  if (onStatusChange) onStatusChange();
}

void PostRecordingPipeline::disableSummarization() {
  if (summarizer_) summarizer_->cancel();
  if (mlxEngine_) mlxEngine_->unload();
  summarizer_.reset();
  mlxEngine_.reset();
  status_.isSummarizing = false;
  publishBusyFlags();
  errorReporter_->resolve(AppErrorKind::summarizationFailed);
}

PostRecordingPipeline::Status PostRecordingPipeline::status() const { return status_; }

void PostRecordingPipeline::publishBusyFlags() {
  transcribingMirror_ = status_.isTranscribing;
  summarizingMirror_ = status_.isSummarizing;
}

void PostRecordingPipeline::waitForCompletion(double timeoutSeconds) {
  const auto timeout = std::chrono::duration<double>(timeoutSeconds);
  const std::string minutes = std::to_string(static_cast<long long>(timeoutSeconds / 60.0));
  // The engines are replaced only on the queue; take our own references for the waits.
  auto transcriber = queue_.sync([this] { return transcriber_; });
  if (transcriber && transcribingMirror_) {
    Log::info("Waiting for transcription to complete...", kTag);
    if (onStatusChange) onStatusChange();
    if (!transcriber->waitForCompletion(timeout))
      Log::info("Transcription timed out after " + minutes + " minutes", kTag);
  }
  auto summarizer = queue_.sync([this] { return summarizer_; });
  if (summarizer && summarizingMirror_) {
    Log::info("Waiting for summarization to complete...", kTag);
    if (onStatusChange) onStatusChange();
    if (!summarizer->waitForCompletion(timeout))
      Log::info("Summarization timed out after " + minutes + " minutes", kTag);
  }
}

}  // namespace verbatrix
