#pragma once
// The coordinator: owns the recording state machine, turns the microphone monitor's reports into
// recordings, grace periods, discards and stops, hands merged recordings to the pipeline and
// publishes an AppState snapshot after every change.
//
// All mutable state is confined to the app queue. Commands hop onto it asynchronously; the
// accessors read from it synchronously and must never be called on it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Defaults/DefaultsStore.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/WorkItem.hpp"
#include "Platform/Notifications/Notifier.hpp"
#include "Verbatrix/AppBlacklist.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/ConfigStore.hpp"
#include "Verbatrix/ErrorReporter.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"

namespace verbatrix {

enum class AppRunState { idle, recording, stopping };

std::string_view toString(AppRunState state);

// The snapshot the user interface receives.
struct AppState {
  AppRunState state = AppRunState::idle;
  bool isMonitoring = false;
  bool isTranscribing = false;
  bool isSummarizing = false;
  bool isMerging = false;
  std::optional<PipelineProgress> progressStatus;
  bool recordingConfirmed = false;
  bool transcriptionModelsReady = false;
  int fileQueueCurrent = 0;
  int fileQueueTotal = 0;
  std::vector<AppError> errors;  // newest first
  int errorCount = 0;
  Config config;

  bool isActive() const { return state != AppRunState::idle; }
  bool isBusy() const { return isTranscribing || isSummarizing || isMerging; }
};

// Makes the pieces of one recording. Every call makes new objects.
class RecordingSessionFactory {
 public:
  struct Session {
    // The same session object seen through its two roles.
    std::shared_ptr<AudioCaptureDelegate> delegate;
    std::shared_ptr<SessionLifecycle> lifecycle;
    std::string micPath;
    std::string systemPath;
  };

  virtual ~RecordingSessionFactory() = default;
  virtual Session makeSession(const Config& config) = 0;  // throws when the session cannot be made
  virtual std::shared_ptr<AudioCapture> makeAudioCapture(const Config& config) = 0;
  virtual std::shared_ptr<MicRecording> makeMicRecorder(const Config& config) = 0;
};

// Deadlines of the confirmation and grace timers. The production scheduler uses the app queue's
// clock; tests drive a virtual one.
class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Performs the item after the delay unless it was cancelled first.
  virtual void schedule(double delaySeconds, platform::WorkItemPtr item) = 0;
};

// Counts the merges the coordinator started whose completion has not run yet.
class MergeTracker {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++inFlight_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --inFlight_;
    }
    idle_.notify_all();
  }
  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int inFlight_ = 0;
};

// What the coordinator needs of its surroundings, created by the entry point.
struct AppEnvironment {
  platform::DefaultsStore& defaults;
  platform::Notifier& notifier;
  // Runs a detached background task (capture start and stop). Null: a new thread per task.
  std::function<void(std::function<void()>)> runTask;
  // Null: deadlines on the app queue.
  std::shared_ptr<TimerScheduler> timers;
};

class App : public MicMonitorDelegate, public std::enable_shared_from_this<App> {
 public:
  using State = AppRunState;

  static constexpr const char* queueLabel = "com.quorvix.verbatrix.app";

  // Builds the pipeline from the settings when none is given and transcription or summarization
  // is on. Makes the coordinator the monitor's delegate.
  static std::shared_ptr<App> create(Config config, std::shared_ptr<MicMonitoring> micMonitor,
                                     std::shared_ptr<RecordingSessionFactory> factory,
                                     std::shared_ptr<PostRecordingPipeline> pipeline, AppEnvironment environment);
  ~App() override;

  // --- Commands ---
  // Caller's thread. Starts the folder watcher and the microphone monitor; the monitor's
  // failure reaches the caller.
  void start();
  // Caller's thread, never the app queue. Blocks until an open recording has been merged and
  // handed on, and until every merge the coordinator started earlier has finished, so that no
  // caller (a second signal, Quit during shutdown) ends the process in the middle of one. With
  // waitForTranscription, then waits for pipeline work that was already running.
  void stop(bool waitForTranscription);
  void stopRecording();
  void discardRecording();
  void confirmRecording();
  void micMonitorDidDetectActivation() override;
  void micMonitorDidDetectDeactivation() override;
  // The sound server went away or came back: an error row while it is gone; a recording that was
  // running ends with what it has written.
  void micMonitorDidLoseSoundServer() override;
  void micMonitorDidRegainSoundServer() override;

  // --- Settings actions: store, save, adjust the pipeline, publish ---
  void setOutputDirectory(std::string path);
  void setSTTModel(STTModel model);
  void setSTTLanguage(std::optional<std::string> language);
  void setTranscriptionEnabled(bool enabled);
  void setSummaryEnabled(bool enabled);
  void setSummaryPrompt(SummaryPrompt prompt);
  void setSummaryCustomPrompt(std::optional<std::string> prompt);
  void setSummaryModel(std::string modelID);
  void setSummaryLanguage(std::optional<std::string> language);
  void setSummaryQuality(SummaryQuality quality);
  void setKeepWAVFiles(bool enabled);
  void setSaveSummaryDebug(bool enabled);
  void addToBlacklist(std::string bundleID, std::string name);
  void removeFromBlacklist(std::string bundleID);
  void blacklistAndDiscard(std::string bundleID, std::string name);

  // --- Accessors (synchronous on the app queue) ---
  Config config() const;
  State state() const;
  bool isMonitoring() const;
  bool recordingConfirmed() const;
  static constexpr double confirmationTimeout = 30.0;

  ErrorReporter& errorReporter() { return *errorReporter_; }
  AppBlacklist& blacklist() { return *blacklist_; }
  // The pipeline, or null while none exists. Use it on the app queue only.
  std::shared_ptr<PostRecordingPipeline> pipelineForTesting() const;
  platform::SerialQueue& queue() { return queue_; }
  // Runs every block queued so far (tests and shutdown ordering).
  void drainQueue() const;

  // Set by the user interface; called with every snapshot, normally on the app queue.
  void setOnStateChange(std::function<void(const AppState&)> callback);
  void setOnError(std::function<void(const std::string& title, const std::string& message)> callback);

 private:
  App(Config config, std::shared_ptr<MicMonitoring> micMonitor, std::shared_ptr<RecordingSessionFactory> factory,
      AppEnvironment environment);
  void initialise(std::shared_ptr<PostRecordingPipeline> pipeline);

  // On the queue.
  template <class F>
  void onQueue(F&& work);
  void startRecording();
  void stopRecordingAsync();
  // suppressUntilRelease: the call still holds the microphone (Discard, timeout, manual stop,
  // exclusion), so the rest of it is not recorded again until the microphone is released.
  void discardRecordingInternal(bool suppressUntilRelease);
  // `attempt` numbers the capture among all started, so that only the latest one's outcome shows.
  void handleAudioCaptureFailure(const std::shared_ptr<AudioCapture>& capture, std::uint64_t attempt,
                                 const std::string& description);
  void armConfirmationTimeout();
  void beginGracePeriod();
  void resumeFromGracePeriod();
  void startDeactivationPolling();
  void setState(State state);
  void publish();
  AppState buildStateSnapshot();
  void ensurePipeline();
  // A settings change that the transcriber or the summarizer is built from: make the pipeline if
  // needed and rebuild that part of it.
  void rebuildTranscriber();
  void rebuildSummarizer();
  // The pipeline's summarizer, when there is one, for settings it takes without a rebuild.
  std::shared_ptr<Summarizer> activeSummarizer() const;
  void wirePipelineCallbacks();
  void saveConfig();
  void stopCaptureInBackground(std::shared_ptr<AudioCapture> capture);
  void runTask(std::function<void()> task);
  void scheduleTimer(double delaySeconds, platform::WorkItemPtr item);
  void reportError(const std::string& title, const std::string& message);
  std::shared_ptr<MicRecording> currentMicRecorder() const;
  void setMicRecorder(std::shared_ptr<MicRecording> recorder);

  Config config_;
  std::shared_ptr<MicMonitoring> micMonitor_;
  std::shared_ptr<AudioCapture> audioCapture_;
  std::shared_ptr<MicRecording> micRecorder_;  // guarded by micMutex_: the monitor's actions use it
  mutable std::mutex micMutex_;
  RecordingSessionFactory::Session session_;
  bool hasSession_ = false;
  platform::WorkItemPtr gracePeriodWorkItem_;
  mutable platform::SerialQueue queue_{queueLabel};
  std::shared_ptr<RecordingSessionFactory> factory_;
  std::optional<std::string> currentMicPath_;
  std::optional<std::string> currentSystemPath_;
  AppEnvironment environment_;
  ConfigStore configStore_;
  std::shared_ptr<ErrorReporter> errorReporter_;
  std::unique_ptr<AppBlacklist> blacklist_;
  std::shared_ptr<PostRecordingPipeline> pipeline_;
  // System-audio captures started so far. A failure to start one leaves only its own recording
  // without system audio: its causes here (no output device yet at login, a sound-server restart)
  // pass, so every recording tries again.
  std::uint64_t audioCaptureAttempts_ = 0;
  bool suppressRecording_ = false;
  bool recordingConfirmed_ = false;
  platform::WorkItemPtr confirmationTimeoutWorkItem_;
  State state_ = State::idle;
  std::atomic<State> stateMirror_{State::idle};  // for the pipeline's off-queue isAppRecording
  std::shared_ptr<MergeTracker> merges_ = std::make_shared<MergeTracker>();  // completions may outlive App
  bool isMonitoring_ = false;
  bool soundServerLost_ = false;
  std::mutex callbackMutex_;
  std::function<void(const AppState&)> onStateChange_;
  std::function<void(const std::string&, const std::string&)> onError_;
};

}  // namespace verbatrix
