// The coordinator's recording state machine, driven through fake captures and a virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "Platform/Defaults/InMemoryDefaultsStore.hpp"
#include "Tests/VerbatrixTests/Fakes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/App.hpp"
#include "Verbatrix/Transcription/GigaAMSpeechRecognizer.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using testing::RecordingNotifier;

struct Harness {
  fs::path dir;
  platform::InMemoryDefaultsStore defaults;
  RecordingNotifier notifier;
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
  std::vector<std::function<void()>> tasks;  // capture start and stop, run when the test says
  std::vector<std::pair<std::string, std::string>> errors;
  std::shared_ptr<App> app;

  explicit Harness(bool transcription = true) {
    char pattern[] = "/tmp/verbatrix-app-XXXXXX";
    dir = ::mkdtemp(pattern);
    factory->dir = dir;
    Config config;
    config.outputDirectory = dir.string();
    config.transcriptionEnabled = transcription;
    app = App::create(config, monitor, factory, nullptr,
                      AppEnvironment{defaults, notifier, [this](std::function<void()> t) { tasks.push_back(t); },
                                     timers});
    app->setOnError([this](const std::string& t, const std::string& m) { errors.emplace_back(t, m); });
    app->start();
    settle();
  }
  ~Harness() {
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs background tasks and queued work until nothing is left.
  void settle() {
    for (int round = 0; round < 10; ++round) {
      app->drainQueue();
      if (tasks.empty()) break;
      auto pending = std::move(tasks);
      tasks.clear();
      for (auto& t : pending) t();
    }
    app->drainQueue();
  }
  void activate() {
    app->micMonitorDidDetectActivation();
    settle();
  }
  // A release found by polling: the poll pauses our capture first.
  void release() {
    if (monitor->polling && monitor->pause) {
      monitor->pause();
      monitor->polling = false;
    }
    app->micMonitorDidDetectDeactivation();
    settle();
  }
  void advance(double seconds) {
    timers->advance(seconds);
    settle();
  }
  std::vector<std::string> handedOff() {
    auto pipeline = app->pipelineForTesting();
    if (!pipeline) return {};
    return app->queue().sync([&] { return pipeline->acceptedFiles(); });
  }
  int wavFiles() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".wav";
    return n;
  }
};

// ---------------------------------------------------------------------------------------------
// The transition table

enum class Ev { activate, release, confirm, discard, manualStop, advance, stopApp, exclude };
struct Step {
  Ev event;
  double seconds = 0;
};

struct Expect {
  AppRunState state;
  int sessions;      // recordings started
  int merges;        // merged and handed on (hand-offs equal merges here)
  int wavFilesLeft;  // track files still on disk
  bool monitoring = true;
};

struct TransitionCase {
  const char* name;
  std::vector<Step> steps;
  Expect expect;
  std::vector<std::string> logLines = {};
};

TEST(AppStateMachine, FollowsTheTransitionTable) {
  using E = Ev;
  const std::vector<TransitionCase> cases = {
      {"activation starts an unconfirmed recording", {{E::activate}}, {AppRunState::recording, 1, 0, 2},
       {"[App] Recording started"}},
      {"a second activation while recording changes nothing", {{E::activate}, {E::activate}},
       {AppRunState::recording, 1, 0, 2}},
      {"release before confirmation discards at once and deletes both tracks",
       {{E::activate}, {E::release}}, {AppRunState::idle, 1, 0, 0},
       {"[App] Unconfirmed recording, auto-discarding on mic deactivation", "[App] Recording discarded"}},
      {"after a discard activation starts nothing until a release",
       {{E::activate}, {E::discard}, {E::activate}}, {AppRunState::idle, 1, 0, 0}},
      {"a release clears the suppression", {{E::activate}, {E::discard}, {E::release}, {E::activate}},
       {AppRunState::recording, 2, 0, 2}},
      {"a discard on release leaves the next call free", {{E::activate}, {E::release}, {E::activate}},
       {AppRunState::recording, 2, 0, 2}},
      {"a timeout discard suppresses the rest of the call", {{E::activate}, {E::advance, 30}, {E::activate}},
       {AppRunState::idle, 1, 0, 0}},
      {"30 s without an answer discards", {{E::activate}, {E::advance, 30}}, {AppRunState::idle, 1, 0, 0},
       {"[App] Confirmation timeout expired, discarding recording"}},
      {"29 s without an answer keeps recording", {{E::activate}, {E::advance, 29}},
       {AppRunState::recording, 1, 0, 2}},
      {"confirmation cancels the timeout", {{E::activate}, {E::confirm}, {E::advance, 60}},
       {AppRunState::recording, 1, 0, 2}, {"[App] Recording confirmed by user"}},
      {"confirmed release enters the grace period", {{E::activate}, {E::confirm}, {E::release}},
       {AppRunState::stopping, 1, 0, 2}, {"[App] Mic deactivated, starting grace period (3.0s)"}},
      {"grace period expiry merges and hands on",
       {{E::activate}, {E::confirm}, {E::release}, {E::advance, 3}}, {AppRunState::idle, 1, 1, 2},
       {"[App] Grace period expired, stopping recording", "[App] Transitioned to idle"}},
      {"activation within the grace period continues the same recording",
       {{E::activate}, {E::confirm}, {E::release}, {E::advance, 2}, {E::activate}, {E::advance, 5}},
       {AppRunState::recording, 1, 0, 2}, {"[App] Mic reactivated during grace period, continuing recording"}},
      {"release during the grace period changes nothing",
       {{E::activate}, {E::confirm}, {E::release}, {E::release}}, {AppRunState::stopping, 1, 0, 2}},
      {"manual stop of a confirmed recording merges", {{E::activate}, {E::confirm}, {E::manualStop}},
       {AppRunState::idle, 1, 1, 2}, {"[App] Manual stop recording"}},
      {"manual stop of an unconfirmed recording discards", {{E::activate}, {E::manualStop}},
       {AppRunState::idle, 1, 0, 0}, {"[App] Recording not confirmed, discarding on stop"}},
      {"manual stop during the grace period ends at once",
       {{E::activate}, {E::confirm}, {E::release}, {E::manualStop}, {E::advance, 10}},
       {AppRunState::idle, 1, 1, 2}},
      {"discard during the grace period", {{E::activate}, {E::confirm}, {E::release}, {E::discard}},
       {AppRunState::idle, 1, 0, 0}},
      {"excluding the application discards", {{E::activate}, {E::exclude}}, {AppRunState::idle, 1, 0, 0}},
      {"stop merges an unconfirmed recording and hands it on", {{E::activate}, {E::stopApp}},
       {AppRunState::idle, 1, 1, 2, false}, {"[App] App stopped"}},
      {"stop during the grace period merges", {{E::activate}, {E::confirm}, {E::release}, {E::stopApp}},
       {AppRunState::idle, 1, 1, 2, false}},
      {"stop twice finds the app stopped", {{E::stopApp}, {E::stopApp}}, {AppRunState::idle, 0, 0, 0, false},
       {"[App] App already stopped"}},
      {"discard and confirm are ignored while idle", {{E::discard}, {E::confirm}, {E::activate}},
       {AppRunState::recording, 1, 0, 2}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    Harness h;
    for (const auto& step : c.steps) {
      switch (step.event) {
        case Ev::activate: h.activate(); break;
        case Ev::release: h.release(); break;
        case Ev::confirm: h.app->confirmRecording(); h.settle(); break;
        case Ev::discard: h.app->discardRecording(); h.settle(); break;
        case Ev::manualStop: h.app->stopRecording(); h.settle(); break;
        case Ev::advance: h.advance(step.seconds); break;
        case Ev::stopApp: h.app->stop(true); h.settle(); break;
        case Ev::exclude: h.app->blacklistAndDiscard("us.zoom.xos", "Zoom"); h.settle(); break;
      }
    }
    EXPECT_EQ(h.app->state(), c.expect.state);
    EXPECT_EQ(h.app->isMonitoring(), c.expect.monitoring);
    EXPECT_EQ(static_cast<int>(h.factory->sessions.size()), c.expect.sessions);
    EXPECT_EQ(h.handedOff().size(), static_cast<size_t>(c.expect.merges));
    int merged = 0;
    for (const auto& s : h.factory->sessions) merged += s->merges;
    EXPECT_EQ(merged, c.expect.merges);
    EXPECT_EQ(h.wavFiles(), c.expect.wavFilesLeft);
    for (const auto& line : c.logLines) EXPECT_TRUE(log.contains(line)) << line;
    // Whatever ended, the pieces of a recording that is no longer open are stopped.
    if (c.expect.state == AppRunState::idle) {
      for (const auto& s : h.factory->sessions) EXPECT_TRUE(s->stopped);
      for (const auto& m : h.factory->mics) EXPECT_FALSE(m->running);
      for (const auto& cap : h.factory->captures) EXPECT_FALSE(cap->running);
      EXPECT_FALSE(h.monitor->polling);
    }
  }
}

TEST(AppStateMachine, HandsOffTheMergedPathBesideTheMicTrack) {
  Harness h;
  h.activate();
  h.app->confirmRecording();
  h.app->stopRecording();
  h.settle();
  ASSERT_EQ(h.handedOff().size(), 1u);
  EXPECT_EQ(h.handedOff()[0], (h.dir / "2026-01-01_merged.m4a").string());
}

TEST(AppStateMachine, FailedMergeHandsNothingOn) {
  Harness h;
  h.factory->mergeSucceeds = false;
  h.activate();
  h.app->confirmRecording();
  h.app->stopRecording();
  h.settle();
  EXPECT_EQ(h.app->state(), AppRunState::idle);
  EXPECT_TRUE(h.handedOff().empty());
  EXPECT_EQ(h.wavFiles(), 2);
}

TEST(AppStateMachine, WithoutAPipelineRecordingsAreStillMerged) {
  Harness h(/*transcription=*/false);
  h.activate();
  h.app->confirmRecording();
  h.app->stopRecording();
  h.settle();
  EXPECT_EQ(h.app->pipelineForTesting(), nullptr);
  EXPECT_EQ(h.factory->sessions[0]->merges, 1);
}

TEST(AppStateMachine, SessionFailureReportsAndRetriesOnTheNextActivation) {
  LogRecorder log;
  Harness h;
  h.factory->failSession = true;
  h.activate();
  EXPECT_EQ(h.app->state(), AppRunState::idle);
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0].first, "Recording Failed");
  EXPECT_TRUE(log.contains("[App] Failed to start recording session: output folder missing"));
  h.factory->failSession = false;
  h.activate();
  EXPECT_EQ(h.app->state(), AppRunState::recording);
}

// The session says once that its folder stopped taking writes, and once that it takes them again.
TEST(AppStateMachine, WriteFailuresOfARecordingReachTheErrorReporter) {
  Harness h;
  h.activate();
  ASSERT_EQ(h.factory->sessions.size(), 1u);
  const auto& status = h.factory->sessions[0]->onWriteStatus;
  ASSERT_TRUE(status);
  status("Recording to /full failed: Cannot write x: No space left on device");
  h.app->errorReporter().flush();
  auto errors = h.app->errorReporter().activeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, AppErrorKind::outputDirectoryInaccessible);
  EXPECT_EQ(errors[0].message, "Recording to /full failed: Cannot write x: No space left on device");
  EXPECT_EQ(h.notifier.posted().size(), 1u);
  status(std::nullopt);
  h.app->errorReporter().flush();
  EXPECT_EQ(h.app->errorReporter().errorCount(), 0);
}

TEST(AppStateMachine, ReturnFromTheGracePeriodRestartsMicCaptureAndPolling) {
  Harness h;
  h.activate();
  h.app->confirmRecording();
  auto mic = h.factory->mics.at(0);
  ASSERT_TRUE(mic->running);
  h.release();  // the poll paused our capture and ended polling
  EXPECT_FALSE(mic->running);
  EXPECT_FALSE(h.monitor->polling);
  h.activate();
  EXPECT_EQ(h.app->state(), AppRunState::recording);
  EXPECT_TRUE(mic->running);
  EXPECT_TRUE(h.monitor->polling);
  // The next release is found by the restarted polling and starts a new grace period.
  h.release();
  EXPECT_EQ(h.app->state(), AppRunState::stopping);
  h.advance(3);
  EXPECT_EQ(h.factory->sessions.at(0)->merges, 1);
}

// A failed system-audio start costs only its own recording the remote side, and the user is told:
// the causes here pass (no output device yet at login, a sound-server restart), so the next
// recording tries again, and a capture that starts clears the error.
TEST(AppStateMachine, FailedSystemAudioIsReportedAndTriedAgainAtTheNextRecording) {
  LogRecorder log;
  Harness h;
  h.factory->failCapture = true;
  h.activate();
  EXPECT_TRUE(
      log.contains("[App] Failed to start audio capture (will retry at the next recording): screen audio refused"));
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0], (std::pair<std::string, std::string>{"Audio Capture Failed", "screen audio refused"}));
  h.app->errorReporter().flush();
  auto errors = h.app->errorReporter().activeErrors();
  ASSERT_EQ(errors.size(), 1u) << "the menu shows it";
  EXPECT_EQ(errors[0].kind, AppErrorKind::audioCaptureFailed);
  EXPECT_EQ(errors[0].message, "screen audio refused");
  ASSERT_EQ(h.notifier.posted().size(), 1u) << "and a notification";
  EXPECT_EQ(h.notifier.posted()[0].identifier, "error-audio_capture_failed");
  // The recording goes on with the microphone; unconfirmed it is discarded, not left on disk.
  EXPECT_EQ(h.app->state(), AppRunState::recording);
  EXPECT_TRUE(h.factory->mics.at(0)->running);
  h.advance(30);
  EXPECT_EQ(h.app->state(), AppRunState::idle);
  EXPECT_EQ(h.wavFiles(), 0);

  // Still failing at the next recording: tried, reported again, no second notification.
  h.release();
  h.activate();
  ASSERT_EQ(h.factory->captures.size(), 2u);
  EXPECT_EQ(log.countPrefix("[App] Failed to start audio capture"), 2);
  h.app->discardRecording();
  h.release();

  // The cause has passed: the third recording has system audio again and the error goes.
  h.factory->failCapture = false;
  h.activate();
  ASSERT_EQ(h.factory->captures.size(), 3u);
  EXPECT_TRUE(h.factory->captures[2]->running);
  h.app->errorReporter().flush();
  EXPECT_EQ(h.app->errorReporter().errorCount(), 0);
  EXPECT_EQ(h.notifier.posted().size(), 1u);
  h.app->confirmRecording();
  h.app->stopRecording();
  h.settle();
  EXPECT_EQ(h.handedOff().size(), 1u);
}

TEST(AppStateMachine, LateCaptureFailureLeavesTheCurrentRecordingAlone) {
  Harness h;
  h.factory->failCapture = true;
  // First recording: its capture start is still pending when the user discards it.
  h.app->micMonitorDidDetectActivation();
  h.app->drainQueue();
  auto firstStart = std::move(h.tasks);
  h.tasks.clear();
  h.app->discardRecording();
  h.release();
  h.factory->failCapture = false;
  h.activate();
  h.app->confirmRecording();
  ASSERT_EQ(h.factory->sessions.size(), 2u);
  for (auto& task : firstStart) task();  // the first capture fails now
  h.settle();
  EXPECT_EQ(h.app->state(), AppRunState::recording);
  EXPECT_FALSE(h.factory->sessions[1]->stopped);
  EXPECT_TRUE(h.factory->mics[1]->running);
  EXPECT_TRUE(h.factory->captures[1]->running);
  h.app->errorReporter().flush();
  EXPECT_EQ(h.app->errorReporter().errorCount(), 0) << "system audio works now: no error row for the old capture";
  h.app->stopRecording();
  h.settle();
  EXPECT_EQ(h.handedOff().size(), 1u);
  EXPECT_FALSE(h.factory->captures[1]->running);  // still owned by its recording, so stopped with it
}

// Whoever calls stop may end the process right after it (a second signal, Quit during a
// signal-driven shutdown, Quit just after a call ended), so stop returns only once no merge the
// coordinator started is still writing.
TEST(AppStateMachine, StopWaitsForEveryMergeStillRunning) {
  struct Case {
    const char* name;
    bool endedByManualStop;  // else a first stop is still merging
    const char* secondStopLine;
  };
  const Case cases[] = {{"a second stop during the first stop's merge", false, "[App] App already stopped"},
                        {"a stop while an ended recording merges", true, "[App] App stopped"}};
  auto eventually = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    Harness h;
    h.factory->deferMerges = true;
    h.activate();
    auto session = h.factory->sessions.at(0);
    std::thread first;
    if (c.endedByManualStop) {
      h.app->confirmRecording();
      h.app->stopRecording();
    } else {
      first = std::thread([&] { h.app->stop(true); });
    }
    ASSERT_TRUE(eventually([&] {
      h.settle();
      return session->mergeRequested();
    }));
    std::promise<void> returned;
    auto secondReturned = returned.get_future();
    std::thread second([&] {
      h.app->stop(false);
      returned.set_value();
    });
    ASSERT_TRUE(eventually([&] { return log.contains(c.secondStopLine); }));
    // The merge still runs: the second stop is blocked (a wrong early return shows up here).
    EXPECT_EQ(secondReturned.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    session->finishMerge();
    second.join();
    if (first.joinable()) first.join();
    h.settle();
    EXPECT_EQ(h.handedOff().size(), 1u);
  }
}

TEST(AppStateMachine, ExcludedAppsAreLeftOutOfTheNextCapture) {
  Harness h;
  h.app->addToBlacklist("com.example.music", "Music");
  h.activate();
  EXPECT_EQ(h.factory->captures.at(0)->excludedBundleIDs(), (std::set<std::string>{"com.example.music"}));
}

}  // namespace
}  // namespace verbatrix

namespace verbatrix {
namespace {

using namespace testing;

TEST(AppSettings, ActionsStoreSaveAndAdjustThePipeline) {
  LogRecorder log;
  Harness h(/*transcription=*/false);
  EXPECT_EQ(h.app->pipelineForTesting(), nullptr);

  // A summary model chosen while summarization is off is only stored.
  h.app->setSummaryModel("mlx-community/Qwen3.5-9B-MLX-4bit");
  h.app->setSTTModel(STTModel::gigaam);
  h.app->setSTTLanguage(std::string("ru"));
  h.settle();
  EXPECT_EQ(h.defaults.stringForKey("summaryModel"), "mlx-community/Qwen3.5-9B-MLX-4bit");
  EXPECT_EQ(h.defaults.stringForKey("sttModel"), "gigaam");
  EXPECT_EQ(h.defaults.stringForKey("sttLanguage"), "ru");
  auto pipeline = h.app->pipelineForTesting();
  ASSERT_NE(pipeline, nullptr);  // created by the speech-model choice, with nothing in it
  EXPECT_EQ(pipeline->transcriber(), nullptr);
  EXPECT_EQ(pipeline->summarizer(), nullptr);

  // Switching features on builds them with the stored choices and starts the watcher.
  h.app->setTranscriptionEnabled(true);
  h.app->setSummaryEnabled(true);
  h.settle();
  ASSERT_NE(pipeline->transcriber(), nullptr);
  // GigaAM transcribes the two tracks separately.
  const auto* strategy = dynamic_cast<const SeparateTracksPipeline*>(&pipeline->transcriber()->pipeline());
  ASSERT_NE(strategy, nullptr);
  EXPECT_NE(dynamic_cast<GigaAMSpeechRecognizer*>(strategy->recognizers().at(0).get()), nullptr);
  ASSERT_NE(pipeline->summarizer(), nullptr);
  EXPECT_EQ(pipeline->summarizer()->settings().summaryModel, "mlx-community/Qwen3.5-9B-MLX-4bit");
  EXPECT_TRUE(log.contains("[Pipeline] Switched STT: model=gigaam, language=ru"));

  // Summary settings reach the running summarizer without rebuilding it.
  const auto summarizer = pipeline->summarizer();
  h.app->setSummaryQuality(SummaryQuality::thorough);
  h.app->setSummaryCustomPrompt(std::string("Only decisions"));
  h.app->setSummaryPrompt(SummaryPrompt::custom);
  h.settle();
  EXPECT_EQ(pipeline->summarizer(), summarizer);
  EXPECT_EQ(summarizer->settings().summaryQuality, SummaryQuality::thorough);
  EXPECT_EQ(summarizer->settings().customPrompt, "Only decisions");
  EXPECT_EQ(summarizer->settings().promptTemplate, SummaryPrompt::custom);

  // Paused, a new output folder still restarts the watcher; Resume then keeps a single one.
  h.app->stop(false);
  const fs::path newFolder = h.dir / "elsewhere";
  h.app->setOutputDirectory(newFolder.string());
  h.settle();
  EXPECT_TRUE(fs::is_directory(newFolder));
  const int stopsBefore = log.count("[DirWatcher] Stopped watching");
  h.app->start();
  h.settle();
  EXPECT_EQ(log.count("[DirWatcher] Stopped watching"), stopsBefore + 1);
  ASSERT_NE(pipeline->directoryWatcher(), nullptr);
  EXPECT_EQ(pipeline->directoryWatcher()->outputDirectory(), newFolder.string());

  h.app->setTranscriptionEnabled(false);
  h.settle();
  EXPECT_EQ(pipeline->transcriber(), nullptr);
  EXPECT_EQ(h.app->config().transcriptionEnabled, false);
  EXPECT_EQ(h.defaults.boolForKey("transcriptionEnabled"), false);
}

}  // namespace
}  // namespace verbatrix
