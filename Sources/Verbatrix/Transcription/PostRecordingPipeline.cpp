#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"

#include <filesystem>
#include <thread>

#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Transcription/CorvaneEngines.hpp"
#include "Verbatrix/Transcription/GigaAMSpeechRecognizer.hpp"
#include "Verbatrix/Transcription/MurmelnSpeechRecognizer.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/TrackExtractor.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"

namespace verbatrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "Pipeline";

std::string describe(const std::exception_ptr& error) { return errorDescription(error); }

std::string prefixOf(const std::string& mergedPath) {
  return PathUtils::timestampPrefixFromMergedFilename(fs::path(mergedPath).filename().string());
}

// The merged file itself could not be read (as opposed to an engine failing on good audio).
bool isUnreadableRecording(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrackExtractorError& e) {
    return e.kind() == TrackExtractorError::Kind::cannotCreateReader ||
           e.kind() == TrackExtractorError::Kind::readFailed || e.kind() == TrackExtractorError::Kind::trackNotFound;
  } catch (...) {
    return false;
  }
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

PostRecordingPipeline::PostRecordingPipeline(std::shared_ptr<Transcriber> transcriber,
                                             std::shared_ptr<Summarizer> summarizer,
                                             std::shared_ptr<MLXSummarizer> mlxEngine,
                                             std::shared_ptr<ErrorReporter> errorReporter,
                                             platform::SerialQueue& queue)
    : errorReporter_(std::move(errorReporter)),
      queue_(queue),
      transcriber_(std::move(transcriber)),
      summarizer_(std::move(summarizer)),
      mlxEngine_(std::move(mlxEngine)) {
  merge_ = [](const std::string& mic, const std::string& system, const std::string& out) {
    AudioMerger(platform::media::WavLength::fromFileSize).merge(mic, system, out);
  };
}

PostRecordingPipeline::~PostRecordingPipeline() {
  if (transcriber_) transcriber_->shutdown(std::chrono::seconds(10));
  if (summarizer_ && summariesRunning_ > 0) {
    summarizer_->cancel();
    summarizer_->waitForCompletion(std::chrono::seconds(10));
  }
}

std::shared_ptr<PostRecordingPipeline> PostRecordingPipeline::create(std::shared_ptr<Transcriber> transcriber,
                                                                     std::shared_ptr<Summarizer> summarizer,
                                                                     std::shared_ptr<MLXSummarizer> mlxEngine,
                                                                     std::shared_ptr<ErrorReporter> errorReporter,
                                                                     platform::SerialQueue& queue) {
  auto pipeline = std::shared_ptr<PostRecordingPipeline>(new PostRecordingPipeline(
      std::move(transcriber), std::move(summarizer), std::move(mlxEngine), std::move(errorReporter), queue));
  pipeline->connectTranscriber();
  pipeline->connectSummarizer();
  return pipeline;
}

std::shared_ptr<Transcriber> PostRecordingPipeline::makeTranscriber(const Config& config) {
  auto diarizer = std::make_shared<CorvaneSpeakerDiarizer>();
  std::shared_ptr<TranscriptionPipeline> strategy;
  switch (config.sttModel) {
    case STTModel::whisperSmall:
    case STTModel::whisperLargeTurbo:
      strategy = std::make_shared<MergedTrackPipeline>(
          std::make_shared<MurmelnSpeechRecognizer>(whisperModelName(config.sttModel).value_or(""), config.sttLanguage),
          diarizer, MergedTrackPipeline::defaultMicEnergyThreshold);
      break;
    case STTModel::parakeet:
      strategy = std::make_shared<SeparateTracksPipeline>(std::make_shared<CorvaneSpeechRecognizer>(), diarizer);
      break;
    case STTModel::gigaam:
      strategy = std::make_shared<SeparateTracksPipeline>(std::make_shared<GigaAMSpeechRecognizer>(), diarizer);
      break;
  }
  return Transcriber::create(strategy, std::make_shared<TrackExtractor>());
}

std::pair<std::shared_ptr<Summarizer>, std::shared_ptr<MLXSummarizer>> PostRecordingPipeline::makeSummarizer(
    const Config& config) {
  auto engine = std::make_shared<MLXSummarizer>(config.summaryModel);
  auto summarizer =
      std::make_shared<Summarizer>(engine, config.summaryPrompt, config.summaryCustomPrompt, config.summaryLanguage,
                                   config.summaryQuality, config.summaryModel, config.saveSummaryDebug);
  return {summarizer, engine};
}

void PostRecordingPipeline::onQueue(std::function<void(PostRecordingPipeline&)> work) {
  std::weak_ptr<PostRecordingPipeline> weak = weak_from_this();
  queue_.async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void PostRecordingPipeline::connectTranscriber() {
  if (!transcriber_) return;
  std::weak_ptr<PostRecordingPipeline> weak = weak_from_this();
  transcriber_->setOnProgress([weak](const PipelineProgress& progress) {
    auto self = weak.lock();
    if (!self) return;
    Log::info("Transcription progress: " + progress.compactText(), kTag);
    self->onQueue([progress](PostRecordingPipeline& p) {
      p.status_.progressStatus = progress;
      p.changed();
    });
  });
  transcriber_->setOnTranscriptionComplete(
      [weak](const std::string& path, std::optional<TranscriptionResult> result, std::exception_ptr error) {
        if (auto self = weak.lock())
          self->onQueue([path, result = std::move(result), error](PostRecordingPipeline& p) mutable {
            p.handleTranscriptionComplete(path, std::move(result), error);
          });
      });
  transcriber_->setOnModelsReady([weak](std::exception_ptr error) {
    if (auto self = weak.lock()) self->onQueue([error](PostRecordingPipeline& p) { p.handleModelsReady(error); });
  });
}

void PostRecordingPipeline::connectSummarizer() {
  if (!summarizer_) return;
  // Reports of a summarizer that has been replaced or dropped since are stale.
  std::weak_ptr<PostRecordingPipeline> weak = weak_from_this();
  std::weak_ptr<Summarizer> source = summarizer_;
  const auto progress = [weak, source](const PipelineProgress& progress) {
    if (auto self = weak.lock())
      self->onQueue([source, progress](PostRecordingPipeline& p) {
        if (source.lock() != p.summarizer_) return;
        p.status_.progressStatus = progress;
        p.changed();
      });
  };
  summarizer_->setOnProgress(progress);
  if (mlxEngine_) mlxEngine_->setOnDownloadProgress(progress);
  summarizer_->setOnSummaryComplete(
      [weak, source](const std::string& path, std::optional<std::string>, std::exception_ptr error) {
        if (auto self = weak.lock())
          self->onQueue([source, path, error](PostRecordingPipeline& p) {
            if (source.lock() == p.summarizer_) p.handleSummaryComplete(path, error);
          });
      });
}

void PostRecordingPipeline::start(const Config& config) {
  // A second start while a watcher runs would leave the first one scanning for ever.
  if (directoryWatcher_) stop();
  if (!config.transcriptionEnabled && !config.summaryEnabled && !config.keepWAVFiles) return;
  directoryWatcher_ = std::make_unique<OutputDirectoryWatcher>(platform::expandTilde(config.outputDirectory),
                                                               scanInterval_, minFileAge_, now_);
  if (scanInterval_ <= 0) return;  // ticks come from scanStep alone
  std::weak_ptr<PostRecordingPipeline> weak = weak_from_this();
  directoryWatcher_->start([weak, config] {
    if (auto self = weak.lock()) self->onQueue([config](PostRecordingPipeline& p) { p.scanStep(config); });
  });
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
  acceptedFiles_.push_back(mergedPath);
  if (!transcriber_->modelsReady() && !transcriber_->modelLoadingError()) transcriber_->startLoadingModels();
  // After a failed load this transcriber never transcribes: nothing is marked busy, so the menu
  // and the watcher carry on, and the load error already reported stays the one message.
  if (!transcriber_->transcribeAsync(mergedPath)) {
    failedPaths_[mergedPath] = now_();
    changed();
    return;
  }
  ++transcriptionsRunning_;
  status_.isTranscribing = true;
  status_.progressStatus = PipelineProgress::of(transcriber_->modelsReady() ? PipelineProgress::Kind::extractingAudio
                                                                            : PipelineProgress::Kind::loadingModels);
  publishBusyFlags();
  Log::info("Starting transcription for " + mergedPath, kTag);
  changed();
}

void PostRecordingPipeline::handleTranscriptionComplete(const std::string& path,
                                                        std::optional<TranscriptionResult> result,
                                                        std::exception_ptr error) {
  transcriptionsRunning_ = std::max(0, transcriptionsRunning_ - 1);
  status_.isTranscribing = transcriptionsRunning_ > 0;
  status_.progressStatus.reset();
  status_.transcriptionModelsReady = transcriber_ && transcriber_->modelsReady();
  publishBusyFlags();
  if (error) {
    failedPaths_[path] = now_();
    const std::string description = describe(error);
    // A request that waited for a load that failed: the load's own report is the message.
    const bool loadFailure = transcriber_ && transcriber_->modelLoadingError() &&
                             describe(transcriber_->modelLoadingError()) == description;
    if (loadFailure) {
      Log::info("Transcription skipped for " + path + ": the speech models did not load", kTag);
    } else if (isUnreadableRecording(error) && !remerged_.count(path)) {
      // A merged file that cannot be read is made again from the WAV tracks when they are kept.
      const std::string prefix = prefixOf(path);
      const std::string folder = fs::path(path).parent_path().string();
      const std::string mic = (fs::path(folder) / (prefix + "_mic.wav")).string();
      const std::string system = (fs::path(folder) / (prefix + "_system.wav")).string();
      if (fileExists(mic) || fileExists(system)) {
        remerged_.insert(path);
        Log::info("Merged recording cannot be read (" + description + "), merging again from its WAV files: " + path,
                  kTag);
        startMerge(mic, system, path, true);
        changed();
        return;
      }
    }
    if (!loadFailure) {
      Log::info("Transcription failed: " + description, kTag);
      if (onError) onError("Transcription Failed", description);
      errorReporter_->report(AppErrorKind::transcriptionFailed, prefixOf(path) + ": " + description);
    }
  } else if (result) {
    failedPaths_.erase(path);
    errorReporter_->resolve(AppErrorKind::transcriptionFailed);
    Log::info("Transcription complete: " + std::to_string(result->segments.size()) + " segments, " +
                  std::to_string(result->speakers.size()) + " speakers",
              kTag);
    errorReporter_->notify("Transcription Complete", prefixOf(path), platform::makeUuidString());
    // Models stay loaded while more recordings wait; the last one frees them.
    if (transcriber_ && transcriber_->pendingRequests() == 0) transcriber_->unloadModels();
    MLXSummarizer::clearMemoryCache();
    if (summarizer_ && result->segments.empty()) {
      // Nothing was said: there is nothing to summarize, now or at a later scan.
      noSummary_.insert(path);
      Log::info("Transcript is empty, no summary for " + path, kTag);
    } else if (summarizer_) {
      startSummary(*result, path, "Starting summarization for " + path);
    }
  }
  changed();
}

void PostRecordingPipeline::startSummary(const TranscriptionResult& result, const std::string& mergedPath,
                                         const std::string& logLine) {
  ++summariesRunning_;
  status_.isSummarizing = true;
  publishBusyFlags();
  Log::info(logLine, kTag);
  summarizer_->summarizeAsync(result, mergedPath);
}

void PostRecordingPipeline::handleSummaryComplete(const std::string& path, std::exception_ptr error) {
  summariesRunning_ = std::max(0, summariesRunning_ - 1);
  status_.isSummarizing = summariesRunning_ > 0;
  status_.progressStatus.reset();
  publishBusyFlags();
  if (error) {
    failedPaths_[path] = now_();
    const std::string description = describe(error);
    Log::info("Summarization failed: " + description, kTag);
    if (onError) onError("Summarization Failed", description);
    errorReporter_->report(AppErrorKind::summarizationFailed, prefixOf(path) + ": " + description);
  } else {
    failedPaths_.erase(path);
    errorReporter_->resolve(AppErrorKind::summarizationFailed);
    Log::info("Summary complete: " + PathUtils::summaryPath(path), kTag);
    errorReporter_->notify("Summary Complete", prefixOf(path), platform::makeUuidString());
  }
  // A summary still running keeps the model it shares.
  if (mlxEngine_ && summariesRunning_ == 0) mlxEngine_->unload();
  changed();
}

void PostRecordingPipeline::handleModelsReady(std::exception_ptr error) {
  if (error) {
    const std::string description = describe(error);
    Log::info("Transcription model loading failed: " + description, kTag);
    // Files that were fetched but do not fit are not a network problem: say which it was.
    const AppErrorKind kind =
        isModelLoadFailure(error) ? AppErrorKind::modelLoadFailed : AppErrorKind::modelDownloadFailed;
    if (onError) onError(std::string(displayName(kind)), description);
    errorReporter_->report(kind, description,
                           std::optional<std::string>(kind == AppErrorKind::modelLoadFailed
                                                          ? "The model files were fetched but cannot be used; the log names what does not fit."
                                                          : "Check your internet connection and try restarting."));
  } else {
    status_.transcriptionModelsReady = true;
    errorReporter_->resolve(AppErrorKind::modelDownloadFailed);
    errorReporter_->resolve(AppErrorKind::modelLoadFailed);
    Log::info("Transcription models ready", kTag);
  }
  changed();
}

void PostRecordingPipeline::scanStep(const Config& config) {
  const bool recording = isAppRecording && isAppRecording();
  if (status_.busy() || recording || !directoryWatcher_) return;
  const auto now = now_();
  for (auto it = failedPaths_.begin(); it != failedPaths_.end();) {
    if (std::chrono::duration<double>(now - it->second).count() >= failureCooldown) it = failedPaths_.erase(it);
    else ++it;
  }
  std::set<std::string> exclude = noSummary_;
  for (const auto& [path, _] : failedPaths_) exclude.insert(path);
  // Without a transcriber or a working summarizer the watcher offers no such items: they would
  // come back at every scan.
  const bool transcriptions = config.transcriptionEnabled && transcriber_;
  const bool summaries = config.summaryEnabled && summarizer_;
  const auto work = directoryWatcher_->scanOnce(transcriptions, summaries, exclude);
  if (!work) {
    if (status_.fileQueueTotal > 0) {
      status_.fileQueueCurrent = status_.fileQueueTotal = 0;
      changed();
    }
    return;
  }
  const int pending = directoryWatcher_->countPendingFiles(transcriptions, summaries, exclude);
  if (status_.fileQueueTotal == 0) {
    status_.fileQueueCurrent = 1;
    status_.fileQueueTotal = pending;
  } else {
    // New recordings joined the batch: the position never reads below 1.
    status_.fileQueueCurrent = std::max(1, status_.fileQueueTotal - pending + 1);
    status_.fileQueueTotal = std::max(status_.fileQueueTotal, pending);
  }
  if (const auto* merge = std::get_if<OutputDirectoryWatcher::Merge>(&*work)) {
    startMerge(merge->micPath, merge->systemPath, merge->outputPath, transcriber_ != nullptr);
    changed();
  } else if (const auto* item = std::get_if<OutputDirectoryWatcher::Transcribe>(&*work)) {
    transcribe(item->mergedPath);
  } else if (const auto* item = std::get_if<OutputDirectoryWatcher::Summarize>(&*work)) {
    watcherSummarize(item->mergedPath, item->srtPath);
  }
}

void PostRecordingPipeline::startMerge(const std::string& mic, const std::string& system, const std::string& output,
                                       bool thenTranscribe) {
  status_.isMerging = true;
  Log::info("Watcher: starting re-merge for " + output, kTag);
  std::weak_ptr<PostRecordingPipeline> weak = weak_from_this();
  mergeQueue_.async([weak, merge = merge_, mic, system, output, thenTranscribe] {
    std::exception_ptr error;
    try {
      merge(mic, system, output);
    } catch (...) {
      error = std::current_exception();
    }
    if (auto self = weak.lock()) {
      self->onQueue([error, output, thenTranscribe](PostRecordingPipeline& p) {
        p.status_.isMerging = false;
        if (!error) {
          p.failedPaths_.erase(output);
          p.errorReporter_->resolve(AppErrorKind::mergeFailed);
          Log::info("Watcher: re-merge complete: " + output, kTag);
          if (thenTranscribe && p.transcriber_) {
            p.transcribe(output);
            return;
          }
        } else {
          p.failedPaths_[output] = p.now_();
          const std::string description = describe(error);
          Log::info("Watcher: re-merge failed for " + output + ": " + description, kTag);
          p.errorReporter_->report(AppErrorKind::mergeFailed, description);
        }
        p.changed();
      });
    }
  });
}

void PostRecordingPipeline::watcherSummarize(const std::string& mergedPath, const std::string& srtPath) {
  if (!summarizer_) return;
  TranscriptionResult transcript;
  try {
    transcript = SRTParser::parseFile(srtPath);
  } catch (const std::exception& e) {
    Log::info("Watcher: failed to parse SRT " + srtPath + ": " + e.what(), kTag);
    noSummary_.insert(mergedPath);
    return;
  }
  if (transcript.segments.empty()) {
    Log::info("Watcher: empty transcript at " + srtPath + ", skipping summarization", kTag);
    noSummary_.insert(mergedPath);
    return;
  }
  if (transcriber_) transcriber_->unloadModels();
  MLXSummarizer::clearMemoryCache();
  startSummary(transcript, mergedPath, "Watcher: starting summarization for " + mergedPath);
  changed();
}

void PostRecordingPipeline::rebuildTranscriber(const Config& config) {
  if (!config.transcriptionEnabled) return;
  if (transcriber_) {
    transcriber_->cancel();
    transcriber_->unloadModels();
  }
  transcriptionsRunning_ = 0;
  status_.isTranscribing = false;
  status_.progressStatus.reset();
  transcriber_ = makeTranscriber(config);
  connectTranscriber();
  errorReporter_->resolve(AppErrorKind::transcriptionFailed);
  errorReporter_->resolve(AppErrorKind::modelDownloadFailed);
  errorReporter_->resolve(AppErrorKind::modelLoadFailed);
  status_.transcriptionModelsReady = false;
  publishBusyFlags();
  Log::info("Switched STT: model=" + std::string(rawValue(config.sttModel)) +
                ", language=" + config.sttLanguage.value_or("auto"),
            kTag);
  changed();
}

void PostRecordingPipeline::disableTranscription() {
  if (transcriber_) {
    transcriber_->cancel();
    transcriber_->unloadModels();
  }
  transcriber_.reset();
  transcriptionsRunning_ = 0;
  status_.isTranscribing = false;
  status_.transcriptionModelsReady = false;
  publishBusyFlags();
  errorReporter_->resolve(AppErrorKind::transcriptionFailed);
  errorReporter_->resolve(AppErrorKind::modelDownloadFailed);
  errorReporter_->resolve(AppErrorKind::modelLoadFailed);
}

void PostRecordingPipeline::rebuildSummarizer(const Config& config) {
  if (!config.summaryEnabled) return;
  if (summarizer_) summarizer_->cancel();
  if (mlxEngine_) mlxEngine_->unload();
  summariesRunning_ = 0;
  status_.isSummarizing = false;
  status_.progressStatus.reset();
  std::tie(summarizer_, mlxEngine_) = makeSummarizer(config);
  connectSummarizer();
  errorReporter_->resolve(AppErrorKind::summarizationFailed);
  publishBusyFlags();
  Log::info("Rebuilt summarizer: model=" + config.summaryModel, kTag);
  changed();
}

void PostRecordingPipeline::disableSummarization() {
  if (summarizer_) summarizer_->cancel();
  if (mlxEngine_) mlxEngine_->unload();
  summarizer_.reset();
  mlxEngine_.reset();
  summariesRunning_ = 0;
  status_.isSummarizing = false;
  publishBusyFlags();
  errorReporter_->resolve(AppErrorKind::summarizationFailed);
}

PostRecordingPipeline::Status PostRecordingPipeline::status() const { return status_; }

std::set<std::string> PostRecordingPipeline::failedPathsForTesting() const {
  std::set<std::string> out;
  for (const auto& [path, _] : failedPaths_) out.insert(path);
  return out;
}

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
