#include "Tests/Support/PulseServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                 const std::filesystem::path& outputPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto key = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& x : extraEnv) overridden |= x.rfind(key, 0) == 0;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = outputPath.empty() ? "/dev/null" : outputPath.string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<int> ChildProcess::wait(double seconds) {
  if (pid_ <= 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      if (r < 0) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::terminate() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!wait(3.0)) {
    kill(pid_, SIGKILL);
    wait(3.0);
  }
  pid_ = -1;
}

PulseServer::PulseServer() {
  char pattern[] = "/tmp/verbatrix-pulse-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a runtime folder");
  dir_ = pattern;
  try {
    start();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

void PulseServer::start() {
  if (server_.pid() > 0) return;
  const std::string d = dir_.string();
  // Root needs no special flag beyond a private HOME; the server only warns. The server goes with
  // this process even when a test dies without its destructors running.
  server_ = ChildProcess::spawn(
      {"setpriv", "--pdeathsig", "TERM", "--", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
       "--disallow-exit", "--use-pid-file=no", "--system=no", "--realtime=no", "--high-priority=no",
       "--disable-shm=yes", "-F", "/dev/null",
       "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + d + "/native auth-anonymous=1",
       "-L", std::string("module-null-sink sink_name=") + kSpeakerSink + " rate=48000",
       "-L", std::string("module-null-sink sink_name=") + kMicSink + " rate=44100 channels=2",
       "-L", std::string("module-remap-source source_name=") + kMicSource + " master=" + kMicSink + ".monitor",
       "-L", std::string("module-combine-sink sink_name=") + kBothSinks + " slaves=" + kSpeakerSink + "," + kMicSink},
      {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "XDG_CONFIG_HOME=" + d, "PULSE_RUNTIME_PATH=" + d}, dir_ / "server.log");
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = std::filesystem::exists(dir_ / "native") && runClient({"pactl", "info"}, 5.0) == 0;
  }
  if (!up) {
    server_.terminate();
    throw std::runtime_error("the private PulseAudio server did not start");
  }
  setDefaultSink(kSpeakerSink);
  setDefaultSource(kMicSource);
}

void PulseServer::stop() {
  thaw();
  server_.terminate();
  // A socket left behind would make clients wait on a server that is not there.
  std::error_code ec;
  std::filesystem::remove(dir_ / "native", ec);
}

void PulseServer::restart() {
  stop();
  start();
}

void PulseServer::addSink(const std::string& name, int rate) const {
  if (runClient({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate)}) != 0)
    throw std::runtime_error("cannot add the sink " + name);
}

void PulseServer::addMicrophone(const std::string& name, int rate) const {
  addSink(name + "_input", rate);
  if (runClient({"pactl", "load-module", "module-remap-source", "source_name=" + name,
                 "master=" + name + "_input.monitor"}) != 0)
    throw std::runtime_error("cannot add the microphone " + name);
}

std::string PulseServer::sinkModule(const std::string& name) const {
  // "<index>\t<module>\t<arguments>" per module.
  const auto listing = dir_ / "modules.txt";
  ChildProcess list = ChildProcess::spawn({"pactl", "list", "short", "modules"}, clientEnvironment(), listing);
  const auto status = list.wait(10.0);
  std::ifstream in(listing);
  std::string module;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index, kind, arguments;
    std::getline(fields, index, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, arguments, '\t');
    std::istringstream words(arguments);
    for (std::string word; words >> word;)
      if (kind == "module-null-sink" && word == "sink_name=" + name) module = index;
  }
  in.close();
  std::filesystem::remove(listing);
  if (!status || *status != 0 || module.empty()) throw std::runtime_error("no null sink " + name);
  return module;
}

void PulseServer::removeSink(const std::string& name) const {
  if (runClient({"pactl", "unload-module", sinkModule(name)}) != 0)
    throw std::runtime_error("cannot remove the sink " + name);
}

void PulseServer::setDefaultSink(const std::string& name) const {
  if (runClient({"pactl", "set-default-sink", name}) != 0) throw std::runtime_error("cannot make " + name + " the default");
}

void PulseServer::setDefaultSource(const std::string& name) const {
  if (runClient({"pactl", "set-default-source", name}) != 0)
    throw std::runtime_error("cannot make " + name + " the default");
}

ChildProcess PulseServer::playTo(const std::string& sink, const std::filesystem::path& wav) const {
  return spawnClient({"paplay", "--device=" + sink, wav.string()});
}

PulseServer::~PulseServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> PulseServer::clientEnvironment() const {
  const std::string d = dir_.string();
  return {"PULSE_SERVER=" + address(), "PULSE_RUNTIME_PATH=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_COOKIE=" + d + "/cookie"};
}

void PulseServer::exportToThisProcess() const {
  for (const auto& entry : clientEnvironment()) {
    const auto eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

void PulseServer::freeze() const {
  if (server_.pid() > 0) kill(server_.pid(), SIGSTOP);
}
void PulseServer::thaw() const {
  if (server_.pid() > 0) kill(server_.pid(), SIGCONT);
}

ChildProcess PulseServer::spawnClient(const std::vector<std::string>& argv) const {
  return ChildProcess::spawn(argv, clientEnvironment(), dir_ / "clients.log");
}

int PulseServer::runClient(const std::vector<std::string>& argv, double seconds) const {
  ChildProcess child = spawnClient(argv);
  const auto status = child.wait(seconds);
  if (!status) {
    child.terminate();
    return -1;
  }
  return *status;
}

ChildProcess PulseServer::recordFromMicrophone() const {
  // Raw audio goes to standard output, which is discarded.
  return ChildProcess::spawn({"parecord", "--raw", std::string("--device=") + kMicSource}, clientEnvironment());
}

ChildProcess PulseServer::playToSpeakers(const std::filesystem::path& wav) const {
  return spawnClient({"paplay", std::string("--device=") + kSpeakerSink, wav.string()});
}

ChildProcess PulseServer::playToBoth(const std::filesystem::path& wav) const {
  return spawnClient({"paplay", std::string("--device=") + kBothSinks, wav.string()});
}

ChildProcess PulseServer::playToMicrophone(const std::filesystem::path& wav) const {
  return spawnClient({"paplay", std::string("--device=") + kMicSink, wav.string()});
}

}  // namespace testsupport
