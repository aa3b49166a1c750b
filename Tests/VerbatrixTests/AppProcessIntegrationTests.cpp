// The built application as a process: start-up banner, headless running, signals and exit codes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/MediaProbe.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/VerbatrixTests/TrackEnds.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A private home with its XDG folders; the process sees nothing of the real one.
struct ProcessHome {
  fs::path root;
  ProcessHome() {
    char pattern[] = "/tmp/verbatrix-proc-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~ProcessHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void writeSettings(const std::string& json) const {
    fs::create_directories(root / ".config/verbatrix");
    std::ofstream(root / ".config/verbatrix/settings.json") << json;
  }
};

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class AppProcess {
 public:
  // extraEnv ("KEY=value") overrides the private defaults below.
  explicit AppProcess(const ProcessHome& home, const std::vector<std::string>& extraEnv = {}) {
    const std::string binary = (testsupport::binaryDir() / "bin/verbatrix").string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // No display, no session bus and no sound server: the application must run headless.
    std::vector<std::string> env = extraEnv;
    for (std::string fallback : {"HOME=" + home.root.string(), std::string("PATH=/usr/bin:/bin"),
                                 std::string("LANG=C.UTF-8"), "XDG_RUNTIME_DIR=" + home.root.string(),
                                 "PULSE_SERVER=unix:" + (home.root / "no-sound-server").string()}) {
      const std::string key = fallback.substr(0, fallback.find('=') + 1);
      bool overridden = false;
      for (const auto& e : extraEnv) overridden = overridden || e.rfind(key, 0) == 0;
      if (!overridden) env.push_back(fallback);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    // The child starts with default signal dispositions, whatever the test runner inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    read_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }

  ~AppProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) ::close(read_);
  }

  // Reads standard error until the text has appeared `times` times or the process closes it
  // (bounded by 60 s).
  bool waitFor(const std::string& text, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(output_, text) < times) {
      if (std::chrono::steady_clock::now() > deadline || !readSome()) return count(output_, text) >= times;
    }
    return true;
  }

  void signal(int number) { ::kill(pid_, number); }

  // Reads the rest of standard error and returns the exit status (-1 when killed by a signal).
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The same, giving up (nothing) when the process has not ended within `seconds`.
  std::optional<int> finishWithin(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    };
    while (left() > 0 && readSome(static_cast<int>(left()))) {
    }
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (left() <= 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs = 60000) {
    pollfd p{read_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int read_ = -1;
  bool exited_ = false;
  std::string output_;
};

TEST(AppProcess, HeadlessStartAndSignalDrivenShutdown) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    std::vector<std::string> received;
  };
  // With nothing to merge, shutdown can end the process before a second signal arrives, so that
  // signal's line is optional; either way there is one shutdown and a clean exit.
  const Case cases[] = {
      {"SIGINT", {SIGINT}, {"\nReceived SIGINT, stopping...\n"}},
      {"SIGTERM", {SIGTERM}, {"\nReceived SIGTERM, stopping...\n"}},
      {"a second signal during shutdown", {SIGTERM, SIGINT}, {"\nReceived SIGTERM, stopping...\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHome home;
    AppProcess app(home);
    ASSERT_TRUE(app.waitFor("Waiting for microphone activation...\n")) << app.output();
    const std::string h = home.root.string();
    const std::string banner =
        "Verbatrix 0.4.0 starting\n"
        "  Output directory: " + h + "/Documents/Verbatrix\n"
        "  Sample rate: 48000 Hz\n"
        "  Channels: 1\n"
        "  Bit depth: 16\n"
        "  Grace period: 3.0s\n"
        "  Debounce: 0.5s\n"
        "  Keep WAV files: false\n"
        "  Transcription: disabled\n"
        "  Summarization: disabled\n";
    EXPECT_EQ(app.output().substr(0, banner.size()), banner);
    EXPECT_TRUE(fs::is_directory(home.root / "Documents/Verbatrix"));
    EXPECT_EQ(count(app.output(), "running without a user interface"), 1);
    for (size_t i = 0; i < c.signals.size(); ++i) {
      app.signal(c.signals[i]);
      // The first signal is seen before the next one is sent.
      if (i < c.received.size()) {
        ASSERT_TRUE(app.waitFor(c.received[i])) << app.output();
      }
    }
    EXPECT_EQ(app.finish(), 0) << app.output();
    for (const auto& line : c.received) EXPECT_EQ(count(app.output(), line), 1) << app.output();
    EXPECT_LE(count(app.output(), "\nReceived "), static_cast<int>(c.signals.size())) << app.output();
    EXPECT_EQ(count(app.output(), "Shutdown complete.\n"), 1) << app.output();
    EXPECT_TRUE(app.output().ends_with("Shutdown complete.\n")) << app.output();
    // The application log went to the state folder as well.
    std::ifstream logFile(home.root / ".local/state/verbatrix/verbatrix.log");
    std::stringstream log;
    log << logFile.rdbuf();
    EXPECT_NE(log.str().find("] [App] App starting, entering idle state\n"), std::string::npos);
    EXPECT_NE(log.str().find("] [App] App stopped\n"), std::string::npos);
  }
}

TEST(AppProcess, BannerShowsTheStoredSettings) {
  ProcessHome home;
  home.writeSettings(R"({"outputDirectory": "~/Calls", "transcriptionEnabled": true, "sttModel": "parakeet",
                         "summaryEnabled": true, "summaryPrompt": "action-items", "keepWAVFiles": true})");
  AppProcess app(home);
  ASSERT_TRUE(app.waitFor("Waiting for microphone activation...\n")) << app.output();
  const std::string h = home.root.string();
  for (const std::string& line :
       {"  Output directory: " + h + "/Calls\n", std::string("  Keep WAV files: true\n"),
        std::string("  Transcription: enabled\n  STT model: parakeet (Parakeet)\n  Language: auto\n"),
        std::string("  Summarization: enabled (local LLM)\n"
                    "  Summary model: mlx-community/Qwen3.5-2B-MLX-4bit\n"
                    "  Summary prompt: action-items\n")})
    EXPECT_NE(app.output().find(line), std::string::npos) << line;
  EXPECT_TRUE(fs::is_directory(home.root / "Calls"));
  app.signal(SIGINT);
  EXPECT_EQ(app.finish(), 0);
}

TEST(AppProcess, OutputFolderThatCannotBeCreatedExitsWithStatusOne) {
  ProcessHome home;
  std::ofstream(home.root / "file") << "not a folder";
  const std::string path = (home.root / "file/recordings").string();
  home.writeSettings(R"({"outputDirectory": ")" + path + R"("})");
  AppProcess app(home);
  EXPECT_EQ(app.finish(), 1);
  EXPECT_EQ(app.output(), "Error: cannot create output directory '" + path + "': Not a directory\n");
}

TEST(AppProcess, OutputFolderThatNamesAFileExitsWithStatusOne) {
  ProcessHome home;
  std::ofstream(home.root / "file") << "not a folder";
  const std::string path = (home.root / "file").string();
  home.writeSettings(R"({"outputDirectory": ")" + path + R"("})");
  AppProcess app(home);
  EXPECT_EQ(app.finish(), 1);
  EXPECT_EQ(app.output(), "Error: output directory '" + path + "' is not a folder\n");
}

// Autostart plus a manual start: the second instance says so and leaves without touching the
// first one's files; once the first has gone, a new start runs.
TEST(AppProcess, ASecondInstanceExitsAndLeavesTheFirstAlone) {
  ProcessHome home;
  const std::string damaged = "{\"outputDirectory\": \"~/Ca";
  AppProcess first(home);
  ASSERT_TRUE(first.waitFor("Waiting for microphone activation...\n")) << first.output();
  // A settings file the first one would move aside at its next start: the second must not.
  home.writeSettings(damaged);
  const fs::path settings = home.root / ".config/verbatrix/settings.json";
  AppProcess second(home);
  const bool told = second.waitFor("Verbatrix is already running.\n");
  EXPECT_TRUE(told) << second.output();
  if (!told) second.signal(SIGINT);  // it started after all: end it
  EXPECT_EQ(second.finish(), 1);
  EXPECT_EQ(second.output(), "Verbatrix is already running.\n");
  EXPECT_TRUE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(settings.string() + ".corrupt"));
  first.signal(SIGINT);
  EXPECT_EQ(first.finish(), 0) << first.output();

  AppProcess third(home);
  EXPECT_TRUE(third.waitFor("Waiting for microphone activation...\n")) << third.output();
  third.signal(SIGINT);
  EXPECT_EQ(third.finish(), 0);
}

// A damaged settings file is named in the log at start and moved aside before anything is written.
TEST(AppProcess, UnreadableSettingsAreReportedAndMovedAsideAtStart) {
  ProcessHome home;
  const std::string damaged = "{\"outputDirectory\": \"~/Ca";
  home.writeSettings(damaged);
  const fs::path settings = home.root / ".config/verbatrix/settings.json";
  AppProcess app(home);
  ASSERT_TRUE(app.waitFor("Waiting for microphone activation...\n")) << app.output();
  EXPECT_NE(app.output().find("[Config] Settings: unreadable defaults file " + settings.string() + " moved aside to " +
                              settings.string() + ".corrupt\n"),
            std::string::npos)
      << app.output();
  std::ifstream aside(settings.string() + ".corrupt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
  EXPECT_TRUE(fs::is_directory(home.root / "Documents/Verbatrix"));
  app.signal(SIGINT);
  EXPECT_EQ(app.finish(), 0);
}

// The whole chain with a real sound server: another program opens the microphone, the application
// records, and the recording is merged on shutdown. A call released before anyone kept it is
// discarded, and the next call is recorded.
TEST(AppProcess, RecordsWhenAnotherProgramUsesTheMicrophone) {
  struct Case {
    const char* name;
    bool releaseFirst;
  };
  const Case cases[] = {{"shutdown merges the unconfirmed recording", false},
                        {"release before confirmation discards it and the next call is recorded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PulseServer pulse;
    ProcessHome home;
    AppProcess app(home, pulse.clientEnvironment());
    ASSERT_TRUE(app.waitFor("Waiting for microphone activation...\n")) << app.output();
    auto caller = pulse.recordFromMicrophone();
    ASSERT_TRUE(app.waitFor("[App] Recording started\n")) << app.output();
    const fs::path folder = home.root / "Documents/Verbatrix";
    // Audio is flowing once the microphone track has its first chunk.
    ASSERT_TRUE(app.waitFor("[Session] Mic writer started: ")) << app.output();
    testsupport::ChildProcess nextCaller;
    if (c.releaseFirst) {
      caller.terminate();
      ASSERT_TRUE(app.waitFor("[App] Recording discarded\n")) << app.output();
      ASSERT_TRUE(app.waitFor("_system.wav\n")) << app.output();  // the second "Deleted" line
      nextCaller = pulse.recordFromMicrophone();
      ASSERT_TRUE(app.waitFor("[App] Recording started\n", 2)) << app.output();
      ASSERT_TRUE(app.waitFor("[Session] Mic writer started: ", 2)) << app.output();
    }
    app.signal(SIGINT);
    EXPECT_EQ(app.finish(), 0) << app.output();
    caller.terminate();
    nextCaller.terminate();
    int merged = 0, tracks = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      merged += name.ends_with("_merged.m4a");
      tracks += name.ends_with(".wav");
    }
    EXPECT_EQ(merged, 1) << app.output();
    EXPECT_EQ(tracks, 0) << "merged tracks are removed, discarded ones deleted";
  }
}

// The other signal during a shutdown that waits for a transcription (here one whose model download
// hangs) ends the process once the open recording is merged, without waiting for the transcription.
TEST(AppProcess, TheOtherSignalDuringShutdownLeavesOnceTheRecordingIsMerged) {
  struct Case {
    int first, second;
    const char* firstLine;
    const char* secondLine;
    bool whileMerging;  // the second signal right after the first, else once its shutdown waits
  };
  const Case cases[] = {
      {SIGINT, SIGTERM, "\nReceived SIGINT, stopping...\n", "\nReceived SIGTERM, stopping...\n", false},
      {SIGTERM, SIGINT, "\nReceived SIGTERM, stopping...\n", "\nReceived SIGINT, stopping...\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine + 1);
    testsupport::PulseServer pulse;
    ProcessHome home;
    testsupport::LoopbackHub hub;
    // Every request of the model download waits (up to a minute) for a file that never comes.
    hub.setRules({{.path = "/", .prefix = true, .holdUntil = (home.root / "never").string()}});
    home.writeSettings(R"({"transcriptionEnabled": true, "sttModel": "parakeet"})");
    const fs::path folder = home.root / "Documents/Verbatrix";
    fs::create_directories(folder);
    // A recording of an earlier run that the folder watcher takes up at start.
    const fs::path earlier = folder / "2020-01-01_09-00-00_merged.m4a";
    std::ofstream(earlier) << "an earlier recording";
    fs::last_write_time(earlier, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto env = pulse.clientEnvironment();
    env.push_back("REGISTRY_URL=" + hub.baseURL());
    AppProcess app(home, env);
    ASSERT_TRUE(app.waitFor("Waiting for microphone activation...\n")) << app.output();
    ASSERT_TRUE(app.waitFor("[Pipeline] Starting transcription for " + earlier.string())) << app.output();
    auto caller = pulse.recordFromMicrophone();
    ASSERT_TRUE(app.waitFor("[Session] Mic writer started: ")) << app.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    app.signal(c.first);
    ASSERT_TRUE(app.waitFor(c.firstLine)) << app.output();
    if (!c.whileMerging) {
      ASSERT_TRUE(app.waitFor("[Pipeline] Waiting for transcription to complete...")) << app.output();
    }
    app.signal(c.second);
    // The transcription would hold the first shutdown for the rest of the minute, and longer.
    const auto status = app.finishWithin(15.0);
    caller.terminate();
    ASSERT_TRUE(status.has_value()) << "still waiting for the transcription\n" << app.output();
    EXPECT_EQ(*status, 0) << app.output();
    EXPECT_EQ(count(app.output(), c.firstLine), 1) << app.output();
    EXPECT_EQ(count(app.output(), c.secondLine), 1) << app.output();
    EXPECT_EQ(count(app.output(), "Shutdown complete.\n"), 1) << app.output();
    // The first shutdown's thread may still log a line of its waits after it.
    EXPECT_LT(app.output().find("] [AudioMerger] Wrote multi-track M4A: "), app.output().find("Shutdown complete.\n"))
        << app.output();
    std::vector<fs::path> merged;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().ends_with("_merged.m4a") && entry.path() != earlier)
        merged.push_back(entry.path());
    ASSERT_EQ(merged.size(), 1u) << app.output();
    const auto streams = testsupport::probeAudioStreams(merged[0]);
    ASSERT_EQ(streams.size(), 3u);
    for (const auto& stream : streams) {
      EXPECT_EQ(stream.codec, "aac");
      EXPECT_NEAR(double(stream.frames), double(streams[0].frames), 1024.0);
    }
    EXPECT_GT(streams[0].frames, 48000 / 2) << "the call's second and more";
  }
}

// SIGTERM in the middle of a call, with a tone playing into the speakers and the microphone at one
// instant until after it: both kept tracks hold the tone up to the stop and end there together.
TEST(AppProcess, ASignalEndsBothTracksAtTheStop) {
  testsupport::PulseServer pulse;
  ProcessHome home;
  home.writeSettings(R"({"keepWAVFiles": true})");
  const fs::path toneFile = pulse.runtimeDir() / "tone.wav";
  testsupport::writeWav16(toneFile, testsupport::tone(1000, 60.0, 48000, 1, 0.3), 48000, 1);
  AppProcess app(home, pulse.clientEnvironment());
  ASSERT_TRUE(app.waitFor("Waiting for microphone activation...\n")) << app.output();
  auto tone = pulse.playToBoth(toneFile);
  auto caller = pulse.recordFromMicrophone();
  const std::string started = "[Session] Session started: ";
  ASSERT_TRUE(app.waitFor(started)) << app.output();
  ASSERT_TRUE(app.waitFor("_mic.wav\n")) << app.output();
  const auto at = app.output().find(started) + started.size();
  const std::string micPath = app.output().substr(at, app.output().find('\n', at) - at);
  const std::string systemPath = micPath.substr(0, micPath.size() - 8) + "_system.wav";
  // A second of the call in the system track.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(systemPath, ec) > 96000 && !ec;
      },
      20.0));
  app.signal(SIGTERM);
  EXPECT_EQ(app.finish(), 0) << app.output();
  tone.terminate();
  caller.terminate();
  const auto duration = verbatrix::testing::loggedDuration(app.output());
  ASSERT_TRUE(duration) << app.output();
  verbatrix::testing::expectTracksEndAtTheStop(micPath, systemPath, *duration, 1000, 0.3, true);
}

}  // namespace
