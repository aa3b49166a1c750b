#pragma once
// A private PulseAudio server for tests, plus child processes that play the other side of a call.
//
// The server runs in its own runtime folder with a null sink as the speakers ("speakers"), a second
// null sink ("mic_input") whose monitor is remapped into a capture device ("mic"), both set as the
// defaults, and a combined sink ("both") that feeds the two null sinks together. exportToThisProcess() points libpulse in this process at it; spawnClient() gives child
// processes (parecord, paplay, pactl) the same environment. Every wait is bounded; the destructor
// stops the server and removes its folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up on PATH) with the current environment plus `extraEnv` ("KEY=value").
  // Standard output and error go to `outputPath`, or /dev/null. No shell is involved.
  static ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                            const std::filesystem::path& outputPath = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit status, or nothing when the process is still running after `seconds`.
  std::optional<int> wait(double seconds);
  // SIGTERM, then SIGKILL after a short grace; always reaps.
  void terminate();

 private:
  pid_t pid_ = -1;
};

class PulseServer {
 public:
  static constexpr const char* kSpeakerSink = "speakers";
  static constexpr const char* kMicSink = "mic_input";
  static constexpr const char* kMicSource = "mic";
  // Plays into the speakers and the microphone at one instant.
  static constexpr const char* kBothSinks = "both";

  // Throws std::runtime_error when the server does not come up within a few seconds.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  const std::filesystem::path& runtimeDir() const { return dir_; }
  pid_t serverPid() const { return server_.pid(); }
  std::vector<std::string> clientEnvironment() const;
  // Points libpulse clients created by this process at the server (PULSE_SERVER and friends).
  void exportToThisProcess() const;

  // Ends the server (clients lose their connection) and starts it again on the same address, with
  // the same devices as at first; devices added since are gone.
  void stop();
  void start();
  void restart();

  // Another output device (a null sink), and another microphone (a null sink "<name>_input"
  // remapped into the capture device <name>); neither becomes the default by itself.
  void addSink(const std::string& name, int rate = 48000) const;
  void addMicrophone(const std::string& name, int rate = 48000) const;
  // Unplugs an output device: unloads the module that made the null sink `name` (one of the
  // speakers or one added by addSink). addSink(name) plugs it in again.
  void removeSink(const std::string& name) const;
  // The index of the module that made the null sink `name`, for pactl unload-module.
  std::string sinkModule(const std::string& name) const;
  void setDefaultSink(const std::string& name) const;
  void setDefaultSource(const std::string& name) const;
  // A file played into any sink.
  ChildProcess playTo(const std::string& sink, const std::filesystem::path& wav) const;

  // Stops and continues the server process (SIGSTOP/SIGCONT), to hold a client mid-request.
  void freeze() const;
  void thaw() const;

  ChildProcess spawnClient(const std::vector<std::string>& argv) const;
  // Runs a client to its end; returns its exit status, or -1 when it did not end within `seconds`.
  int runClient(const std::vector<std::string>& argv, double seconds = 10.0) const;

  // Another application in a call: parecord on the virtual microphone.
  ChildProcess recordFromMicrophone() const;
  // The remote side of a call: a file played into the speakers.
  ChildProcess playToSpeakers(const std::filesystem::path& wav) const;
  // The local user talking: a file played into the microphone.
  ChildProcess playToMicrophone(const std::filesystem::path& wav) const;
  // One file into both at once (a combined sink over the two).
  ChildProcess playToBoth(const std::filesystem::path& wav) const;

 private:
  std::filesystem::path dir_;
  ChildProcess server_;
};

}  // namespace testsupport
