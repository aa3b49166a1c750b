// The entry point: prepares folders and settings, prints the banner, creates the coordinator and
// the tray user interface (or runs headless without a display) and stops cleanly on SIGINT and
// SIGTERM.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Audio/AudioHost.hpp"
#include "Platform/Defaults/JsonFileDefaultsStore.hpp"
#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/SignalWatcher.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Notifications/Notifier.hpp"
#include "Sources/VerbatrixApp/InstanceLock.hpp"
#include "Sources/VerbatrixApp/UnavailableRecording.hpp"
#include "Verbatrix/App.hpp"
#include "Verbatrix/ConfigStore.hpp"
#include "Verbatrix/DefaultRecordingFactory.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/AudioProcessQuery.hpp"
#include "Verbatrix/UI/StatusBarController.hpp"
#include "Verbatrix/Version.hpp"

namespace {

using namespace verbatrix;

// Every message of start-up and shutdown goes to standard error as one write.
void writeStderr(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string banner(const Config& config, const std::string& outputPath) {
  std::string text;
  text += std::string("Verbatrix ") + appVersion + " starting\n";
  text += "  Output directory: " + outputPath + "\n";
  text += "  Sample rate: " + std::to_string(config.sampleRate) + " Hz\n";
  text += "  Channels: " + std::to_string(config.channels) + "\n";
  text += "  Bit depth: " + std::to_string(config.bitsPerSample) + "\n";
  text += "  Grace period: " + formatSeconds(config.gracePeriodSeconds) + "s\n";
  text += "  Debounce: " + formatSeconds(config.debounceSeconds) + "s\n";
  text += std::string("  Keep WAV files: ") + (config.keepWAVFiles ? "true" : "false") + "\n";
  text += std::string("  Transcription: ") + (config.transcriptionEnabled ? "enabled" : "disabled") + "\n";
  if (config.transcriptionEnabled) {
    text += "  STT model: " + std::string(rawValue(config.sttModel)) + " (" + std::string(engine(config.sttModel)) +
            ")\n";
    text += "  Language: " + config.sttLanguage.value_or("auto") + "\n";
  }
  text += std::string("  Summarization: ") + (config.summaryEnabled ? "enabled (local LLM)" : "disabled") + "\n";
  if (config.summaryEnabled) {
    text += "  Summary model: " + config.summaryModel + "\n";
    text += "  Summary prompt: " + std::string(rawValue(config.summaryPrompt)) + "\n";
  }
  return text;
}

std::string iconDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path().parent_path() / "share/verbatrix/icons").string();
}

std::mutex shutdownOutput;

// Each signal starts its shutdown once (a repeat of the same signal finds its shutdown running).
// The first stop waits for an open recording's merge and for the transcription and summary that
// were running; the other signal during it waits only for the merge, then ends the process.
class Shutdown {
 public:
  explicit Shutdown(std::shared_ptr<App> app) : app_(std::move(app)) {}

  void onSignal(int signalNumber) {
    const bool term = signalNumber == SIGTERM;
    if ((term ? sigterm_ : sigint_).exchange(true)) return;
    {
      std::lock_guard lock(shutdownOutput);
      writeStderr(std::string("\nReceived ") + (term ? "SIGTERM" : "SIGINT") + ", stopping...\n");
    }
    const bool waitForTranscription = !started_.exchange(true);
    // Nothing else may end the process from here on: the shutdown thread exits once it is done.
    std::thread([app = app_, waitForTranscription] {
      // A stop that finds the app stopped still waits for a merge the first one began.
      app->stop(waitForTranscription);
      // Held until the process is gone: no other signal's line follows "Shutdown complete.".
      shutdownOutput.lock();
      writeStderr("Shutdown complete.\n");
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  }

  bool started() const { return started_; }

 private:
  std::shared_ptr<App> app_;
  std::atomic<bool> sigint_{false};
  std::atomic<bool> sigterm_{false};
  std::atomic<bool> started_{false};
};

}  // namespace

int main() {
  // Before any thread exists, so that every thread inherits the mask and only the watcher sees them.
  platform::blockTerminationSignals();

  // Before anything else is touched: a second instance leaves the first one's folders, settings
  // and recordings alone.
  InstanceLock instance;
  if (instance.acquire() == InstanceLock::Result::heldByAnother) {
    writeStderr("Verbatrix is already running.\n");
    return 1;
  }

  DataMigrator::migrateIfNeeded();
  platform::JsonFileDefaultsStore defaults(platform::JsonFileDefaultsStore::fileForName("settings"));
  if (auto problem = defaults.lastError()) Log::info("Settings: " + *problem, "Config");
  Config config = ConfigStore(defaults).loadSaved();
  if (auto problem = prepareOutputDirectory(config)) {
    writeStderr("Error: " + *problem + "\n");
    return 1;
  }
  const std::string outputPath = config.resolvedOutputDirectory();

  writeStderr(banner(config, outputPath));

  std::unique_ptr<platform::desktop::Desktop> desktop =
      platform::desktop::Desktop::open({"verbatrix", iconDirectory()});
  auto notifier = platform::makeDesktopNotifier("Verbatrix");

  const AppEnvironment environment{defaults, *notifier, nullptr, nullptr};
  std::shared_ptr<platform::AudioHost> audioHost;
  try {
    // A sound server that is not up yet (a login race) or goes away later is waited for: the
    // monitor reports its absence and picks up again when it arrives.
    audioHost = platform::AudioHost::open("Verbatrix");
  } catch (...) {
    Log::info("Sound server unavailable, microphone monitoring is off: " +
                  errorDescription(std::current_exception()),
              "App");
  }
  std::shared_ptr<App> app;
  std::function<std::vector<MicInputApp>()> micInputApps;
  if (audioHost) {
    app = makeProductionApp(config, audioHost, environment);
    micInputApps = [audioHost] {
      std::vector<MicInputApp> apps;
      for (const auto& found : AudioProcessQuery::appsUsingMicInput(*audioHost))
        apps.push_back({found.bundleID, found.name});
      return apps;
    };
  } else {
    auto unavailable = makeUnavailableRecording();
    app = App::create(config, unavailable.micMonitor, unavailable.factory, nullptr, environment);
  }

  // Watching before anything is announced: libraries may start threads that never blocked the
  // signals, and a signal taken by one of those before the watcher exists would end the process.
  Shutdown shutdown(app);
  platform::SerialQueue signalQueue("com.quorvix.verbatrix.signals");
  platform::SignalWatcher signals(signalQueue, [&shutdown](int signalNumber) { shutdown.onSignal(signalNumber); });

  std::shared_ptr<StatusBarController> statusBar;
  if (desktop) {
    StatusBarOptions options;
    options.home = platform::homeDirectory().string();
    options.soundSettingsApp = platform::desktop::findSoundSettingsApplication();
    options.lookup = micInputApps;
    statusBar = StatusBarController::create(app, *desktop, std::move(options));
  } else {
    Log::info("No display available, running without a user interface", "StatusBar");
    app->setOnError([](const std::string& title, const std::string& message) {
      Log::info("[" + title + "] " + message, "Error");
    });
  }

  try {
    app->start();
  } catch (...) {
    writeStderr("Error: failed to start: " + errorDescription(std::current_exception()) + "\n");
    return 1;
  }
  writeStderr("Waiting for microphone activation...\n");

  std::mutex mutex;
  std::condition_variable never;
  if (desktop) {
    desktop->run();
    // The menu's Quit stopped the app already; this second stop finds nothing to do but waits
    // for a merge that is still being written.
    app->stop(false);
    // A signal-driven shutdown that runs meanwhile ends the process itself, after its waits.
    if (!shutdown.started()) return 0;
  }
  // Headless, or shutting down: nothing to run on this thread; the signal handler ends the process.
  std::unique_lock lock(mutex);
  never.wait(lock, [] { return false; });
  return 0;
}
