// What users feel of recording: how fast a long call merges into its M4A file and how much memory
// that takes (it must not grow with the call's length), and how much CPU the two captures use
// while a call is recorded.
//
//   RecordingMergeBench --benchmark_filter=Merge      merges synthetic 10- and 60-minute calls
//   RecordingMergeBench --benchmark_filter=Capture    records a 60 s call from a private sound server
//                                                     with one output device, then with two
//   RecordingMergeBench --benchmark_filter=Idle       the application's resident memory while it waits
//
// Counters: x_realtime = call length / wall time; peak_rss_MB = the process's peak resident
// memory during the merge (merge_rss_MB: the part the merge added to what the process held
// before); cpu_percent = CPU time of the process / wall time while recording with one output
// device, in percent of one core (target: at most 1), cpu_percent_two_outputs the same with two
// (target: under 2) and two_vs_one their ratio; server_cpu_percent(_two_outputs): the sound
// server's share meanwhile, which the recording's streams add to; idle_rss_MB = resident memory of the built application, headless,
// monitoring a private sound server (target: at most 80).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioHost.hpp"
#include "Tests/Support/PulseServer.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"
#include "Verbatrix/Recording/MicRecorder.hpp"
#include "Verbatrix/Recording/RecordingSession.hpp"
#include "Verbatrix/Recording/SystemAudioCapture.hpp"
#include "Verbatrix/Recording/WAVWriter.hpp"
#include "ProcessStatus.hpp"

namespace {

namespace fs = std::filesystem;

// A 48 kHz mono 16-bit WAV of `seconds` of a wandering tone with noise, written in small blocks.
void writeCallTrack(const fs::path& path, double seconds, double baseHz, unsigned seed) {
  std::ofstream f(path, std::ios::binary);
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds * 48000);
  const std::uint32_t dataBytes = frames * 2;
  const auto header = verbatrix::WAVWriter::buildHeader(dataBytes, 48000, 1, 16);
  f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<std::int16_t> block(48000);
  double phase = 0;
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t n = std::min<std::uint32_t>(48000, frames - done);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double hz = baseHz * (1.0 + 0.2 * std::sin((done + i) / 48000.0));
      phase += 2 * std::numbers::pi * hz / 48000.0;
      block[i] = static_cast<std::int16_t>(std::clamp(0.3 * std::sin(phase) + noise(rng), -1.0, 1.0) * 32767);
    }
    f.write(reinterpret_cast<const char*>(block.data()), n * 2);
    done += n;
  }
}


void BM_MergeCall(benchmark::State& state) {
  const double seconds = state.range(0) * 60.0;
  const fs::path dir = fs::temp_directory_path() / ("merge-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto mic = dir / "call_mic.wav", system = dir / "call_system.wav", out = dir / "call_merged.m4a";
  writeCallTrack(mic, seconds, 220, 1);
  writeCallTrack(system, seconds * 0.98, 330, 2);  // the shorter track gets padded
  double wall = 0;
  double peakMb = 0, growthMb = 0;
  for (auto _ : state) {
    bench::resetPeakResident();
    const double before = bench::statusMB("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    verbatrix::AudioMerger().merge(mic.string(), system.string(), out.string());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peakMb = std::max(peakMb, bench::statusMB("VmHWM"));
    growthMb = std::max(growthMb, bench::statusMB("VmHWM") - before);
  }
  state.counters["x_realtime"] = seconds * double(state.iterations()) / wall;
  state.counters["peak_rss_MB"] = peakMb;
  state.counters["merge_rss_MB"] = growthMb;  // what the merge itself added
  fs::remove_all(dir);
}
BENCHMARK(BM_MergeCall)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// User and system time of another process, from /proc/<pid>/stat.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // after "pid (name) "
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

struct CpuShare {
  double process = 0, server = 0;  // percent of one core
};

// One call of `seconds` through both captures and the session, the remote side talking on each of
// the first `outputs` output devices throughout.
CpuShare recordCall(const testsupport::PulseServer& server, const std::shared_ptr<platform::AudioHost>& host,
                    const verbatrix::Config& config, const std::vector<std::string>& outputs, double seconds) {
  const auto remote = server.runtimeDir() / "remote.wav";
  if (!fs::exists(remote)) testsupport::writeWav16(remote, testsupport::tone(440, seconds + 2, 48000), 48000, 1);
  auto session = verbatrix::RecordingSession::create(config);
  auto mic = verbatrix::MicRecorder::create(config, host);
  auto system = verbatrix::SystemAudioCapture::create(config, host);
  mic->setDelegate(session);
  system->setDelegate(session);
  mic->start();
  system->start();
  std::vector<testsupport::ChildProcess> players;
  for (const auto& sink : outputs) players.push_back(server.playTo(sink, remote));
  const double c0 = cpuSeconds(), s0 = processCpuSeconds(server.serverPid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpuSeconds() - c0, serverCpu = processCpuSeconds(server.serverPid()) - s0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  system->stop();
  mic->stop();
  session->stop();
  return {100.0 * cpu / wall, 100.0 * serverCpu / wall};
}

// The same call recorded with one output device and with two, in one run.
void BM_CaptureCpu(benchmark::State& state) {
  testsupport::PulseServer server;
  server.exportToThisProcess();
  auto host = platform::AudioHost::connect("Verbatrix");
  verbatrix::Config config;
  config.outputDirectory = (server.runtimeDir() / "out").string();
  const double seconds = 60;
  CpuShare one, two;
  for (auto _ : state) {
    one = recordCall(server, host, config, {testsupport::PulseServer::kSpeakerSink}, seconds);
    server.addSink("headphones");
    two = recordCall(server, host, config, {testsupport::PulseServer::kSpeakerSink, "headphones"}, seconds);
    server.removeSink("headphones");
  }
  state.counters["cpu_percent"] = one.process;
  state.counters["cpu_percent_two_outputs"] = two.process;
  state.counters["two_vs_one"] = two.process / one.process;
  state.counters["server_cpu_percent"] = one.server;
  state.counters["server_cpu_percent_two_outputs"] = two.server;
}
BENCHMARK(BM_CaptureCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();


void BM_IdleResidentMemory(benchmark::State& state) {
  testsupport::PulseServer server;
  const fs::path home = server.runtimeDir() / "home";
  fs::create_directories(home);
  std::vector<std::string> env = server.clientEnvironment();
  for (const std::string& e : {"HOME=" + home.string(), std::string("DISPLAY="), std::string("WAYLAND_DISPLAY="),
                               "XDG_STATE_HOME=" + (home / "state").string()})
    env.push_back(e);
  const fs::path log = home / "app.log";
  double rssMB = 0;
  for (auto _ : state) {
    auto app = testsupport::ChildProcess::spawn({(testsupport::binaryDir() / "bin" / "verbatrix").string()}, env, log);
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Waiting for microphone activation") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // settled: monitoring, nothing to do
    rssMB = bench::statusMB("VmRSS", std::to_string(app.pid()));
    app.terminate();
  }
  state.counters["idle_rss_MB"] = rssMB;
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
