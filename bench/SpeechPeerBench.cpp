// The published speech models through our path against a bare ONNX Runtime loop over the same
// graphs, audio and threads: what our layer costs over the runtime itself.
//
// Graphs: the published exports' layouts at their published dimensions with random weights, built
// once into build/bench-models by bench/parakeet_published_graphs.py (with the encoder of
// bench/published_encoder_graph.py), bench/whisper_published_graphs.py and
// bench/diarizer_published_graphs.py, then laid out by the published-source fetch (a local folder
// standing in for the hub) as the app lays them out.
//
// Families and what each compares:
//   parakeet         the whole recognizer (AsrManager: front end, encoder and TDT decoding of every
//                    15 s window of the call, chunks merged) against a bare loop running nemo128, the
//                    encoder and greedy TDT decoding over decoder_joint on the same windows; and the
//                    encoder alone on those windows. The joint's decision signal is calibrated once so
//                    that decoding emits about 3.3 pieces per second, as speech does.
//   whisper-small,   the encoder on `--encoder-runs` 30 s windows; `--tokens` decoded tokens through
//   whisper-turbo    our decoder shim (the callers' single-step contract, its caches and the callers'
//                    cache update) against the bare merged-decoder loop feeding the first step's
//                    cross-attention presents and each step's decoder presents back as the past; and
//                    the call: every 30 s window encoded and `--tokens` decoded on it, both models
//                    loaded together as the app keeps them.
//   diarizer         on the call: segmentation of every 10 s window (2 s apart); the embedding of two
//                    speakers per window through our cut graph and weighted pooling against the bare
//                    head graph of the same network with the same pooling and linear layer in plain
//                    code; the PLDA projection of those embeddings against the same arithmetic in
//                    plain code.
//
// Every measurement runs in a process of its own, forked from this one before it loaded anything,
// on `threads` of the cores this process was started on (taskset -c ... pins the set): our side
// sizes its sessions from that affinity as the app does, the bare side asks for that many threads
// with every other session option at ONNX Runtime's defaults. Ours and bare alternate, round after
// round; the table gives the minimum and median seconds of each, median ours over median bare, and
// each side's median peak resident memory (loading included). `--bare k=v,...` sets options of the
// bare side for comparison: spin=0|1 (session.intra_op.allow_spinning), spin_us=<n>, stop=0|1
// (session.force_spinning_stop), mmap=<bytes> (mallopt M_MMAP_THRESHOLD before the first session),
// mmap_after_load=<bytes> (Parakeet: the threshold once its sessions are made),
// arena=0 (no CPU memory arena), mem_pattern=0 (no planned block for a run's tensors), env_arena=0|1 (one arena of the environment for every session,
// extended in powers of two or by what is asked), joint_threads=<n> (Parakeet's decoding session), and any
// session.<key>=<value> entry. Beside its seconds, each Whisper stage gives counters that do not
// depend on the machine's load: page faults while loading (load_faults_k), over every encoder run
// (encode_faults_k) and over every window's decoding (decode_faults_k), and the median decoding
// step's page faults, heap allocations and bytes allocated in blocks of 1 MB or more
// (step_faults_median, step_allocs_median, step_large_MB_median). `--stages` keeps the stages whose
// names hold one of its words (call, tokens, encoder, recognizer, segmentation, ...).
//
//   build/bin/SpeechPeerBench [--family parakeet,whisper-small,whisper-turbo,diarizer] [--threads 2,4]
//                             [--rounds 3] [--minutes 1] [--tokens 100] [--encoder-runs 3]
//                             [--stages call,...] [--bare spin=0,...]
//                             [--layers L]   (a Parakeet encoder of fewer layers, for a quick look; the
//                                            joint and the published descriptors take its width of 1024)
// The default run (Parakeet, Whisper small and the diarizer on a one-minute call) takes a few
// minutes; `--minutes 10 --family parakeet,whisper-small,whisper-turbo,diarizer` is the long one. A
// family's first run builds its graphs (the turbo encoder is 2.5 GB).

#include <malloc.h>
#include <onnxruntime_cxx_api.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AllocationCount.hpp"
#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/ASR/ChunkMerge.hpp"
#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ModelManagement/PublishedConverters.hpp"
#include "Murmeln/Inference/TextDecoder.hpp"
#include "Murmeln/Inference/WidenedLogits.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
namespace hub = platform::modelhub;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long minorFaults() {
  rusage usage{};
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

// What a piece of work cost, from counters read before it: seconds, page faults (every thread's)
// and heap allocations (bench/AllocationCount.hpp). Faults and allocations do not depend on the
// machine's load.
struct Counters {
  Clock::time_point time = Clock::now();
  long faults = minorFaults();
  bench::Allocations allocations = bench::allocationsSoFar();
};

struct CostLog {
  std::vector<double> seconds, faults, allocations, largeMB;
  void add(const Counters& from) {
    const Counters now;
    seconds.push_back(std::chrono::duration<double>(now.time - from.time).count());
    faults.push_back(static_cast<double>(now.faults - from.faults));
    allocations.push_back(static_cast<double>(now.allocations.count - from.allocations.count));
    largeMB.push_back(static_cast<double>(now.allocations.largeBytes - from.allocations.largeBytes) / 1e6);
  }
};

// ---------------------------------------------------------------- options and results

struct BareOptions {
  std::map<std::string, std::string> entries;  // session config entries
  long mmapThreshold = 0;                      // 0: glibc's dynamic threshold
  bool arena = true;                           // the CPU memory arena
  bool memPattern = true;                      // one planned block for a run's tensors
  int decodingThreads = 0;                     // Parakeet's decoder_joint session (0: as the others)
  long mmapAfterLoad = 0;  // > 0: the threshold once the sessions are made
  int envArena = -1;  // >= 0: one arena of the environment for every session, extended in powers
                      // of two (0) or by what is asked (1)
};

struct Settings {
  std::vector<std::string> families = {"parakeet", "whisper-small", "diarizer"};
  std::vector<int> threads = {2, 4};
  std::vector<std::string> stages;  // stages whose names contain one of these (empty: every stage)
  int rounds = 3;
  double minutes = 1;
  int tokens = 100;
  int encoderRuns = 3;  // Whisper encoder runs per measurement
  int layers = 0;  // a Parakeet encoder of fewer layers for a quick look (0: the published one)
  BareOptions bare;
};

// What one side measured: its seconds, its peak memory and counters worth printing.
struct Result {
  std::map<std::string, double> values;
  std::string error;
};

std::string serialise(const Result& r) {
  std::ostringstream out;
  out.precision(17);
  for (const auto& [k, v] : r.values) out << k << ' ' << v << '\n';
  if (!r.error.empty()) {
    std::string error = r.error;
    std::replace(error.begin(), error.end(), '\n', ' ');
    out << "error " << error << '\n';
  }
  return out.str();
}

Result parse(const std::string& text) {
  Result r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    if (key == "error") r.error = line.substr(space + 1);
    else r.values[key] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return r;
}

// The first `count` processors of this process's affinity.
std::vector<int> ownProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// Runs `work` in a child process on the first `threads` of our processors. Its result's values
// gain "peak_MB" (the child's peak resident memory).
Result isolated(int threads, const std::function<Result()>& work) {
  int pipes[2];
  if (pipe(pipes) != 0) return {{}, "no pipe"};
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return {{}, "no fork"};
  if (child == 0) {
    close(pipes[0]);
    const std::vector<int> cpus = ownProcessors();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < threads && i < static_cast<int>(cpus.size()); ++i) CPU_SET(cpus[static_cast<size_t>(i)], &set);
    Result r;
    if (static_cast<int>(cpus.size()) < threads || sched_setaffinity(0, sizeof set, &set) != 0) {
      r.error = "fewer than " + std::to_string(threads) + " processors";
    } else {
      try {
        r = work();
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      r.values["peak_MB"] = bench::statusMB("VmHWM");
      rusage usage{};
      if (getrusage(RUSAGE_SELF, &usage) == 0) r.values["page_faults_k"] = static_cast<double>(usage.ru_minflt) / 1000;
    }
    const std::string text = serialise(r);
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = write(pipes[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipes[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(pipes[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{}, "the measuring process died"};
  return parse(text);
}

// ---------------------------------------------------------------- the bare side

Ort::SessionOptions bareSessionOptions(int threads, const BareOptions& bare) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  if (!bare.arena) options.DisableCpuMemArena();
  if (!bare.memPattern) options.DisableMemPattern();
  if (bare.envArena >= 0) options.AddConfigEntry("session.use_env_allocators", "1");
  for (const auto& [k, v] : bare.entries) options.AddConfigEntry(k.c_str(), v.c_str());
  return options;
}

struct BareEnv {
  explicit BareEnv(const BareOptions& bare) {
    if (bare.mmapThreshold > 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(bare.mmapThreshold));
    if (bare.envArena >= 0) {
      const Ort::ArenaCfg arena(0, bare.envArena, -1, -1);
      env.CreateAndRegisterAllocator(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
    }
  }
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "bare"};
};

Ort::MemoryInfo cpuMemory() { return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault); }

template <class T>
Ort::Value tensor(std::vector<T>& data, const std::vector<int64_t>& shape) {
  return Ort::Value::CreateTensor<T>(cpuMemory(), data.data(), data.size(), shape.data(), shape.size());
}

// ---------------------------------------------------------------- graphs

fs::path modelsRoot() { return testsupport::binaryDir() / "bench-models"; }

void run(const std::vector<std::string>& argv) {
  if (testsupport::runTool(argv) != 0) throw std::runtime_error("failed: " + argv.at(1));
}

// A published row laid out from a generated folder standing in for its repository, into `cache`
// (once; the generated files go once the cache holds them).
void layOut(hub::PublishedSource row, const fs::path& repository, const fs::path& cache) {
  if (hub::publishedPresent(row, cache)) return;
  row.localFolder = repository;
  row.endpoint.clear();
  hub::PublishedFetchOptions options;
  options.converters = &corvane::publishedConverters();
  hub::fetchPublished(row, cache, options);
}

// The speech audio of a call: a voice-like buzz whose pitch and loudness wander, with pauses.
std::vector<float> callAudio(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  std::mt19937 random(58);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.3 * t);
    phase += 2 * M_PI * pitch / 16000.0;
    const double syllables = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
    const double speaking = std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0;
    double voice = 0;
    for (int h = 1; h <= 6; ++h) voice += std::sin(h * phase) / h;
    out[i] = static_cast<float>(0.2 * speaking * syllables * voice) + noise(random);
  }
  return out;
}

// ---------------------------------------------------------------- Parakeet

const char* kParakeetId = "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";

struct Tdt {
  static constexpr int64_t kBlank = 8192;
  static constexpr int64_t kClasses = 8193;
  static constexpr int64_t kMaxSymbolsPerFrame = 2;
};


// The bare side's greedy TDT loop over one window's encoder output [1, width, frames],
// from frame `first` to `valid`, the state reset: each joint call takes the frame, the last piece
// and the prediction network's state before it; a piece commits the state the call returned. On a
// blank the loop moves on by the duration (at least 1); after a piece by the duration, staying on
// the frame for one more piece at most. `blankShift` and `durationShift` are added to the logits
// (calibration only). Counts pieces and calls.
struct Decoded {
  int64_t pieces = 0, calls = 0;
};

void greedyWindow(Ort::Session& joint, const float* encoded, int64_t width, int64_t frames, int64_t first,
                  int64_t valid, double blankShift, const std::array<double, 5>& durationShift, Decoded& count) {
  const char* jIn[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const char* jOut[] = {"outputs", "output_states_1", "output_states_2"};
  Ort::RunOptions run;
  std::vector<float> frame(static_cast<size_t>(width));
  std::vector<int32_t> target = {static_cast<int32_t>(Tdt::kBlank)}, targetLength = {1};
  std::vector<float> h(2 * 640, 0.0f), c(2 * 640, 0.0f);
  int64_t t = first, emittedHere = 0;
  while (t < valid) {
    for (int64_t i = 0; i < width; ++i) frame[static_cast<size_t>(i)] = encoded[i * frames + t];
    std::vector<Ort::Value> in;
    in.push_back(tensor(frame, {1, width, 1}));
    in.push_back(tensor(target, {1, 1}));
    in.push_back(tensor(targetLength, {1}));
    in.push_back(tensor(h, {2, 1, 640}));
    in.push_back(tensor(c, {2, 1, 640}));
    auto out = joint.Run(run, jIn, in.data(), 5, jOut, 3);
    ++count.calls;
    const float* logits = out[0].GetTensorData<float>();
    const int64_t piece = std::max_element(logits, logits + Tdt::kBlank) - logits;
    const bool blank = logits[Tdt::kBlank] + blankShift >= logits[piece];
    int64_t duration = 0;
    for (int64_t k = 1; k < 5; ++k)
      if (logits[Tdt::kClasses + k] + durationShift[static_cast<size_t>(k)] >
          logits[Tdt::kClasses + duration] + durationShift[static_cast<size_t>(duration)])
        duration = k;
    if (!blank) {
      ++count.pieces;
      target[0] = static_cast<int32_t>(piece);
      std::memcpy(h.data(), out[1].GetTensorData<float>(), h.size() * sizeof(float));
      std::memcpy(c.data(), out[2].GetTensorData<float>(), c.size() * sizeof(float));
      ++emittedHere;
    }
    if (duration > 0 || blank || emittedHere >= Tdt::kMaxSymbolsPerFrame) {
      t += std::max<int64_t>(duration, 1);
      emittedHere = 0;
    }
  }
}

// The graph's decision signal is calibrated on the encoder's output for the call's first minute
// (bench/parakeet_published_graphs.py): first its standard deviations, then biases that
// make decoding work as on speech: the durations' so that each bin wins about kDurationShares of
// the joint calls, then the blank's, by bisection, so that the greedy loop gives about
// kPiecesPerSecond.
constexpr double kCalibrationSeconds = 60;
constexpr double kPiecesPerSecond = 3.3;
constexpr double kDurationShares[5] = {0.1, 0.3, 0.3, 0.2, 0.1};

struct Calibration {
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "calibration"};
  std::unique_ptr<Ort::Session> joint;
  std::vector<std::vector<Ort::Value>> windows;  // encoder outputs of 15 s windows

  explicit Calibration(const fs::path& repository) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(4);
    Ort::Session preprocessor(env, (repository / "nemo128.onnx").c_str(), options);
    Ort::Session encoder(env, (repository / "encoder-model.int8.onnx").c_str(), options);
    joint = std::make_unique<Ort::Session>(env, (repository / "decoder_joint-model.int8.onnx").c_str(), options);
    const std::vector<float> audio = callAudio(kCalibrationSeconds);
    Ort::RunOptions run;
    for (int64_t from = 0; from + 240000 <= static_cast<int64_t>(audio.size()); from += 240000) {
      std::vector<float> window(audio.begin() + from, audio.begin() + from + 240000);
      std::vector<int64_t> length = {240000};
      std::vector<Ort::Value> in;
      in.push_back(tensor(window, {1, 240000}));
      in.push_back(tensor(length, {1}));
      const char* preIn[] = {"waveforms", "waveforms_lens"};
      const char* preOut[] = {"features", "features_lens"};
      auto features = preprocessor.Run(run, preIn, in.data(), 2, preOut, 2);
      const char* encIn[] = {"audio_signal", "length"};
      const char* encOut[] = {"outputs", "encoded_lengths"};
      windows.push_back(encoder.Run(run, encIn, features.data(), 2, encOut, 2));
    }
  }
  static std::vector<int64_t> shape(const std::vector<Ort::Value>& w) { return w[0].GetTensorTypeAndShapeInfo().GetShape(); }
};

Result decisionStatistics(const fs::path& repository) {
  Calibration calibration(repository);
  std::vector<float> directions(1024 * 6);
  std::ifstream(repository / "decision_directions.f32", std::ios::binary)
      .read(reinterpret_cast<char*>(directions.data()), static_cast<std::streamsize>(directions.size() * sizeof(float)));
  std::array<double, 6> sum{}, squares{};
  double frames = 0;
  for (const auto& w : calibration.windows) {
    const auto shape = Calibration::shape(w);
    const float* enc = w[0].GetTensorData<float>();
    for (int64_t t = 0; t < shape[2]; ++t, ++frames)
      for (size_t k = 0; k < 6; ++k) {
        double v = 0;
        for (int64_t i = 0; i < shape[1]; ++i) v += enc[i * shape[2] + t] * directions[static_cast<size_t>(i) * 6 + k];
        sum[k] += v;
        squares[k] += v * v;
      }
  }
  Result r;
  for (size_t k = 0; k < 6; ++k) {
    const double mean = sum[k] / frames;
    r.values["mean" + std::to_string(k)] = mean;
    r.values["std" + std::to_string(k)] = std::sqrt(std::max(squares[k] / frames - mean * mean, 1e-30));
  }
  return r;
}

Result decodingBiases(const fs::path& repository) {
  Calibration calibration(repository);
  // The duration logits of every frame after the blank, fitted proportionally to the shares wanted.
  std::vector<std::array<float, 5>> durations;
  Ort::RunOptions run;
  for (const auto& w : calibration.windows) {
    const auto shape = Calibration::shape(w);
    const float* enc = w[0].GetTensorData<float>();
    for (int64_t t = 0; t < shape[2]; ++t) {
      std::vector<float> frame(static_cast<size_t>(shape[1]));
      for (int64_t i = 0; i < shape[1]; ++i) frame[static_cast<size_t>(i)] = enc[i * shape[2] + t];
      std::vector<int32_t> target = {static_cast<int32_t>(Tdt::kBlank)}, targetLength = {1};
      std::vector<float> h(2 * 640, 0.0f), c(2 * 640, 0.0f);
      std::vector<Ort::Value> in;
      in.push_back(tensor(frame, {1, shape[1], 1}));
      in.push_back(tensor(target, {1, 1}));
      in.push_back(tensor(targetLength, {1}));
      in.push_back(tensor(h, {2, 1, 640}));
      in.push_back(tensor(c, {2, 1, 640}));
      const char* jIn[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
      const char* jOut[] = {"outputs"};
      auto out = calibration.joint->Run(run, jIn, in.data(), 5, jOut, 1);
      const float* logits = out[0].GetTensorData<float>() + Tdt::kClasses;
      durations.push_back({logits[0], logits[1], logits[2], logits[3], logits[4]});
    }
  }
  std::array<double, 5> durationShift{};
  for (int pass = 0; pass < 200; ++pass) {
    std::array<double, 5> won{};
    for (const auto& d : durations) {
      size_t best = 0;
      for (size_t k = 1; k < 5; ++k)
        if (d[k] + durationShift[k] > d[best] + durationShift[best]) best = k;
      won[best] += 1.0 / static_cast<double>(durations.size());
    }
    for (size_t k = 0; k < 5; ++k) durationShift[k] += 0.5 * std::log(kDurationShares[k] / std::max(won[k], 1e-3));
    const double mean = std::accumulate(durationShift.begin(), durationShift.end(), 0.0) / 5;
    for (double& shift : durationShift) shift -= mean;
  }
  // Pieces a second fall as the blank's bias rises.
  double low = -20, high = 20;
  for (int step = 0; step < 16; ++step) {
    const double mid = 0.5 * (low + high);
    Decoded count;
    for (const auto& w : calibration.windows) {
      const auto shape = Calibration::shape(w);
      greedyWindow(*calibration.joint, w[0].GetTensorData<float>(), shape[1], shape[2], 0, shape[2], mid,
                   durationShift, count);
    }
    (static_cast<double>(count.pieces) / kCalibrationSeconds > kPiecesPerSecond ? low : high) = mid;
  }
  Result r;
  r.values["blank"] = 0.5 * (low + high);
  for (size_t k = 0; k < 5; ++k) r.values["duration" + std::to_string(k)] = durationShift[k];
  return r;
}

std::string joined(const Result& r, const std::string& key, int count) {
  std::string out;
  for (int k = 0; k < count; ++k) out += (k ? "," : "") + std::to_string(r.values.at(key + std::to_string(k)));
  return out;
}

fs::path parakeetFolder(const Settings& s) {
  const bool published = s.layers == 0;
  const std::string shape = std::to_string(published ? 24 : s.layers) + " 1024";
  const fs::path root =
      modelsRoot() / (published ? std::string("parakeet-published") : "parakeet-" + std::to_string(s.layers) + "-layers");
  const fs::path cache = root / "parakeet-tdt-0.6b-v3-coreml";
  const auto row = hub::publishedSource(kParakeetId);
  if (!row) throw std::runtime_error("no published row for Parakeet");
  if (!hub::publishedPresent(*row, cache)) {
    const fs::path repository = root / "repository";
    const std::vector<std::string> build = {testsupport::kPython,
                                            (testsupport::sourceDir() / "bench/parakeet_published_graphs.py").string(),
                                            repository.string(), shape.substr(0, shape.find(' ')),
                                            shape.substr(shape.find(' ') + 1)};
    if (!fs::exists(repository / "vocab.txt")) run(build);
    if (!fs::exists(repository / "calibrated")) {
      const Result statistics = isolated(4, [&] { return decisionStatistics(repository); });
      if (!statistics.error.empty()) throw std::runtime_error("calibrating the decoding: " + statistics.error);
      const std::string decision = joined(statistics, "std", 6);
      run({build[0], build[1], repository.string(), "--decision", decision});
      const Result biases = isolated(4, [&] { return decodingBiases(repository); });
      if (!biases.error.empty()) throw std::runtime_error("calibrating the decoding: " + biases.error);
      run({build[0], build[1], repository.string(), "--decision", decision, "--blank-bias",
           std::to_string(biases.values.at("blank")), "--duration-bias", joined(biases, "duration", 5)});
      std::fprintf(stderr, "decision %s; blank %+.3f, durations %s\n", decision.c_str(), biases.values.at("blank"),
                   joined(biases, "duration", 5).c_str());
      std::ofstream(repository / "calibrated") << "1\n";
    }
    layOut(*row, repository, cache);
    fs::remove_all(repository);
  }
  return cache;
}

// The bare recognizer: the exports' own loop (front end, encoder, greedy TDT) over the windows our chunking cuts.
Result bareParakeet(const fs::path& folder, const std::vector<float>& audio, int threads, const BareOptions& bare,
                    bool encoderOnly) {
  BareEnv env(bare);
  const auto options = bareSessionOptions(threads, bare);
  Ort::Session preprocessor(env.env, (folder / "Preprocessor.mlmodelc/nemo128.onnx").c_str(), options);
  Ort::Session encoder(env.env, (folder / "Encoder.mlmodelc/encoder-model.int8.onnx").c_str(), options);
  const auto decoding = bareSessionOptions(bare.decodingThreads ? bare.decodingThreads : threads, bare);
  Ort::Session joint(env.env, (folder / "JointDecision.mlmodelc/decoder_joint-model.int8.onnx").c_str(), decoding);
  if (bare.mmapAfterLoad > 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(bare.mmapAfterLoad));
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  const auto geometry = corvane::ChunkGeometry::make(16000, 2.0, 1280);
  const auto total = static_cast<int64_t>(audio.size());
  constexpr int64_t kWindow = 240000;

  const char* preIn[] = {"waveforms", "waveforms_lens"};
  const char* preOut[] = {"features", "features_lens"};
  const char* encIn[] = {"audio_signal", "length"};
  const char* encOut[] = {"outputs", "encoded_lengths"};
  Ort::RunOptions run;
  double seconds = 0;
  int64_t windows = 0;
  Decoded decoded;
  double encoding = 0;

  std::vector<Ort::Value> features;
  if (encoderOnly) {
    // The encoder on the front end's features of a window, as our encoder-only side gets them.
    std::vector<float> window(kWindow);
    std::copy(audio.begin(), audio.begin() + std::min<int64_t>(kWindow, total), window.begin());
    std::vector<int64_t> length = {kWindow};
    std::vector<Ort::Value> in;
    in.push_back(tensor(window, {1, kWindow}));
    in.push_back(tensor(length, {1}));
    features = preprocessor.Run(run, preIn, in.data(), 2, preOut, 2);
  }
  const auto start = Clock::now();
  for (int64_t k = 0;; ++k) {
    const auto chunk = geometry.chunk(k, total);
    ++windows;
    if (encoderOnly) {
      (void)encoder.Run(run, encIn, features.data(), 2, encOut, 2);
      if (chunk.isLast) break;
      continue;
    }
    const int64_t from = chunk.start - chunk.context;
    std::vector<float> window(kWindow, 0.0f);
    std::copy(audio.begin() + from, audio.begin() + chunk.end, window.begin());
    std::vector<int64_t> length = {chunk.end - from};
    std::vector<Ort::Value> in;
    in.push_back(tensor(window, {1, kWindow}));
    in.push_back(tensor(length, {1}));
    const auto phase = Clock::now();
    auto feats = preprocessor.Run(run, preIn, in.data(), 2, preOut, 2);
    auto encoded = encoder.Run(run, encIn, feats.data(), 2, encOut, 2);
    encoding += since(phase);
    const auto shape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();  // [1, 1024, T]
    const int64_t valid = std::min(shape[2], (chunk.end - from + 1279) / 1280);
    greedyWindow(joint, encoded[0].GetTensorData<float>(), shape[1], shape[2], chunk.context / 1280, valid, 0, {},
                 decoded);
    if (chunk.isLast) break;
  }
  seconds = since(start);
  r.values["seconds"] = seconds;
  r.values["windows"] = static_cast<double>(windows);
  if (!encoderOnly) {
    r.values["pieces"] = static_cast<double>(decoded.pieces);
    r.values["joint_calls"] = static_cast<double>(decoded.calls);
    r.values["front_and_encoder_s"] = encoding;
  }
  return r;
}

Result oursParakeet(const fs::path& folder, const std::vector<float>& audio) {
  corvane::AsrManager manager;
  manager.initialize(corvane::AsrModels::load(folder));
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  const auto start = Clock::now();
  const corvane::ASRResult result = manager.transcribe(audio);
  r.values["seconds"] = since(start);
  r.values["pieces"] = result.tokenTimings ? static_cast<double>(result.tokenTimings->size()) : 0.0;
  return r;
}

Result oursParakeetEncoder(const fs::path& folder, const std::vector<float>& audio) {
  const auto models = corvane::AsrModels::load(folder);
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  constexpr int64_t kWindow = 240000;
  nn::MultiArray window({1, kWindow}, nn::MultiArrayDataType::float32);
  std::copy(audio.begin(), audio.begin() + std::min<int64_t>(kWindow, static_cast<int64_t>(audio.size())),
            window.data<float>());
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, kWindow);
  const auto features = models.preprocessor.prediction(nn::DictionaryFeatureProvider{{"audio_signal", window},
                                                                                      {"audio_length", length}});
  const nn::DictionaryFeatureProvider input{{"mel", *features.multiArray("mel")},
                                            {"mel_length", *features.multiArray("mel_length")}};
  const auto geometry = corvane::ChunkGeometry::make(16000, 2.0, 1280);
  int64_t windows = 0;
  const auto start = Clock::now();
  for (int64_t k = 0;; ++k) {
    ++windows;
    (void)models.encoder.prediction(input);
    if (geometry.chunk(k, static_cast<int64_t>(audio.size())).isLast) break;
  }
  r.values["seconds"] = since(start);
  r.values["windows"] = static_cast<double>(windows);
  return r;
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string family, stage;
  int threads = 0;
  std::vector<Result> ours, bare;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::vector<double> values(const std::vector<Result>& results, const std::string& key) {
  std::vector<double> out;
  for (const auto& r : results) {
    if (!r.error.empty()) continue;
    auto it = r.values.find(key);
    if (it != r.values.end()) out.push_back(it->second);
  }
  return out;
}

void printRow(const Row& row) {
  const auto o = values(row.ours, "seconds"), b = values(row.bare, "seconds");
  const double om = median(o), bm = median(b);
  const double omin = o.empty() ? NAN : *std::min_element(o.begin(), o.end());
  const double bmin = b.empty() ? NAN : *std::min_element(b.begin(), b.end());
  std::printf("%-14s %-22s %2d  %9.3f %9.3f  %9.3f %9.3f  %6.3f  %8.0f %8.0f", row.family.c_str(), row.stage.c_str(),
              row.threads, omin, om, bmin, bm, om / bm, median(values(row.ours, "peak_MB")),
              median(values(row.bare, "peak_MB")));
  // Each side's counters, their medians over the rounds, as "name=ours/bare".
  std::map<std::string, std::pair<double, double>> extra;
  for (const auto* side : {&row.ours, &row.bare})
    for (const auto& r : *side)
      for (const auto& kv : r.values) extra[kv.first];
  for (auto& [k, v] : extra) v = {median(values(row.ours, k)), median(values(row.bare, k))};
  for (const auto& [k, v] : extra)
    if (k != "seconds" && k != "peak_MB") std::printf("  %s=%g/%g", k.c_str(), v.first, v.second);
  for (const auto* side : {&row.ours, &row.bare})
    for (const auto& r : *side)
      if (!r.error.empty()) std::printf("  [%s: %s]", side == &row.ours ? "ours" : "bare", r.error.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

void header() {
  std::printf("%-14s %-22s %2s  %9s %9s  %9s %9s  %6s  %8s %8s\n", "family", "stage", "th", "ours min", "median",
              "bare min", "median", "ratio", "ours MB", "bare MB");
}

// Rounds of ours and bare, alternately, at each thread count.
void compare(const Settings& s, const std::string& family, const std::string& stage,
             const std::function<Result()>& ours, const std::function<Result(int threads)>& bare) {
  if (!s.stages.empty() && std::none_of(s.stages.begin(), s.stages.end(),
                                        [&](const std::string& part) { return stage.find(part) != std::string::npos; }))
    return;
  for (int threads : s.threads) {
    Row row{family, stage, threads, {}, {}};
    for (int round = 0; round < s.rounds; ++round) {
      row.ours.push_back(isolated(threads, ours));
      row.bare.push_back(isolated(threads, [&] { return bare(threads); }));
    }
    printRow(row);
  }
}

void parakeet(const Settings& s) {
  const fs::path folder = parakeetFolder(s);
  const std::vector<float> audio = callAudio(60 * s.minutes);
  compare(s, "parakeet", "recognizer", [&] { return oursParakeet(folder, audio); },
          [&](int threads) { return bareParakeet(folder, audio, threads, s.bare, false); });
  compare(s, "parakeet", "encoder", [&] { return oursParakeetEncoder(folder, audio); },
          [&](int threads) { return bareParakeet(folder, audio, threads, s.bare, true); });
}

// ---------------------------------------------------------------- Whisper

struct WhisperCheckpoint {
  const char* family;  // the table's name and the generator's checkpoint
  const char* modelId;
  const char* size;
  int64_t mels, width, layers, vocabulary;
};

const WhisperCheckpoint kWhisperSmall{"whisper-small", "openai_whisper-small", "small", 80, 768, 12, 51865};
const WhisperCheckpoint kWhisperTurbo{"whisper-turbo", "openai_whisper-large-v3_turbo", "large-v3-turbo", 128, 1280, 4,
                                      51866};
constexpr int64_t kWhisperPositions = 224;
constexpr int64_t kWhisperFrames = 1500;
constexpr int64_t kWhisperStartOfTranscript = 50258;

// The 30 s windows of a call of `minutes`.
int64_t whisperWindows(double minutes) { return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(minutes * 2))); }

fs::path whisperFolder(const WhisperCheckpoint& c) {
  const fs::path root = modelsRoot() / c.family;
  const fs::path cache = root / "models";
  const auto row = hub::publishedSource(c.modelId);
  if (!row) throw std::runtime_error(std::string("no published row for ") + c.modelId);
  if (!hub::publishedPresent(*row, cache)) {
    const fs::path repository = root / "repository";
    if (!fs::exists(repository / "tokenizer_config.json"))
      run({testsupport::kPython, (testsupport::sourceDir() / "bench/whisper_published_graphs.py").string(),
           repository.string(), c.size});
    layOut(*row, repository, cache);
    fs::remove_all(repository);
  }
  return cache;
}

// The bundle's graph (its one .onnx file).
fs::path graphIn(const fs::path& bundle) {
  for (const auto& entry : fs::directory_iterator(bundle))
    if (entry.path().extension() == ".onnx") return entry.path();
  throw std::runtime_error("no graph in " + bundle.string());
}

std::vector<float> randomValues(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(count);
  for (float& v : out) v = normal(random);
  return out;
}

nn::ModelConfiguration appConfiguration() {
  // As the app loads Whisper: threads from the affinity mask.
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

// A 30 s window's features, the same on both sides.
std::vector<float> whisperFeatures(const WhisperCheckpoint& c, int64_t window) {
  return randomValues(static_cast<std::size_t>(c.mels * 3000), static_cast<unsigned>(1 + window));
}

// Our side: the bundles as the app loads them, driven as its decoding loop drives them.
struct OursWhisper {
  const WhisperCheckpoint& c;
  std::optional<nn::Model> encoder, decoder;

  nn::MultiArray encode(int64_t window) const {
    nn::MultiArray features({1, c.mels, 1, 3000}, nn::MultiArrayDataType::float32);
    const auto values = whisperFeatures(c, window);
    std::copy(values.begin(), values.end(), features.data<float>());
    return *encoder->prediction(nn::DictionaryFeatureProvider{{"melspectrogram_features", features}})
                .multiArray("encoder_output_embeds");
  }

  // `tokens` greedy steps through our decoder shim: one token a step, the caches of 224 positions
  // written from the updates each step returns, the masks moved on. Gives the last token; `steps`
  // gets the cost of each step after the first.
  int64_t decode(const nn::MultiArray& encoded, int tokens, CostLog* steps = nullptr) const {
    const int64_t channels = c.layers * c.width;
    nn::MultiArray keys({1, channels, 1, kWhisperPositions}, nn::MultiArrayDataType::float16);
    nn::MultiArray values({1, channels, 1, kWhisperPositions}, nn::MultiArrayDataType::float16);
    nn::MultiArray update({1, kWhisperPositions}, nn::MultiArrayDataType::int32);
    nn::MultiArray padding({1, kWhisperPositions}, nn::MultiArrayDataType::float16);
    nn::MultiArray ids({1}, nn::MultiArrayDataType::int32);
    nn::MultiArray position({1}, nn::MultiArrayDataType::int32);
    for (int64_t i = 0; i < kWhisperPositions; ++i) padding.set(i, i == 0 ? 0.0 : -10000.0);
    update.set(0, 1);
    murmeln::WidenedLogits widened;
    int64_t token = kWhisperStartOfTranscript;
    for (int64_t t = 0; t < tokens; ++t) {
      const Counters step;
      ids.set(0, static_cast<double>(token));
      position.set(0, static_cast<double>(t));
      const auto out = decoder->prediction(nn::DictionaryFeatureProvider{{"input_ids", ids},
                                                                         {"cache_length", position},
                                                                         {"key_cache", keys},
                                                                         {"value_cache", values},
                                                                         {"kv_cache_update_mask", update},
                                                                         {"encoder_output_embeds", encoded},
                                                                         {"decoder_key_padding_mask", padding}});
      // The greedy choice as the app's decoding loop reads the half-float logits.
      const nn::MultiArray logits = *out.multiArray("logits");
      widened.load(logits, c.vocabulary);
      token = widened.peak().index;
      murmeln::updateKVCache(keys, *out.multiArray("key_cache_updates"), values, *out.multiArray("value_cache_updates"), t);
      padding.set(t + 1, 0.0);
      update.set(t, 0);
      update.set(t + 1, 1);
      if (steps && t > 0) steps->add(step);
    }
    return token;
  }
};

// The bare side: the exports' graphs in sessions of their own, the merged decoder's first step
// without a cache giving the cross-attention's keys and values once, every later step feeding
// those and the decoder's present tensors of the step before as its past (as the export's clients
// do: its later steps give empty cross-attention presents).
struct BareWhisper {
  const WhisperCheckpoint& c;
  BareEnv env;
  std::unique_ptr<Ort::Session> encoder, decoder;
  int64_t heads = 0, headSize = 0;
  std::vector<std::string> pastNames, presentNames;

  BareWhisper(const WhisperCheckpoint& checkpoint, const BareOptions& bare) : c(checkpoint), env(bare) {}

  void load(const fs::path& folder, bool withEncoder, bool withDecoder, int threads, const BareOptions& bare) {
    const auto options = bareSessionOptions(threads, bare);
    if (withEncoder) encoder = std::make_unique<Ort::Session>(env.env, graphIn(folder / "AudioEncoder.mlmodelc").c_str(), options);
    if (!withDecoder) return;
    decoder = std::make_unique<Ort::Session>(env.env, graphIn(folder / "TextDecoder.mlmodelc").c_str(), options);
    const auto past = decoder->GetInputTypeInfo(3).GetTensorTypeAndShapeInfo().GetShape();  // [1, H, T, hd]
    heads = past[1];
    headSize = past[3];
    for (int64_t i = 0; i < c.layers; ++i)
      for (const char* part : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
        pastNames.push_back("past_key_values." + std::to_string(i) + "." + part);
        presentNames.push_back("present." + std::to_string(i) + "." + part);
      }
  }

  std::vector<Ort::Value> encode(int64_t window) const {
    std::vector<float> features = whisperFeatures(c, window);
    auto input = tensor(features, {1, c.mels, 3000});
    const char* inName = "input_features";
    const char* outName = "last_hidden_state";
    return encoder->Run(Ort::RunOptions{}, &inName, &input, 1, &outName, 1);
  }

  int64_t decode(float* hidden, int tokens, CostLog* steps = nullptr) const {
    std::vector<Ort::Value> past;  // in pastNames' order; empty before the first step
    std::vector<float> none;
    Ort::RunOptions run;
    int64_t token = kWhisperStartOfTranscript;
    for (int64_t t = 0; t < tokens; ++t) {
      const Counters step;
      int64_t id = token;
      bool cached = t > 0;
      const int64_t one = 1;
      const std::vector<int64_t> idShape = {1, 1}, hiddenShape = {1, kWhisperFrames, c.width};
      std::vector<const char*> inNames = {"input_ids", "encoder_hidden_states", "use_cache_branch"};
      std::vector<Ort::Value> in;
      in.push_back(Ort::Value::CreateTensor<int64_t>(cpuMemory(), &id, 1, idShape.data(), 2));
      in.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), hidden, static_cast<std::size_t>(kWhisperFrames * c.width),
                                                   hiddenShape.data(), 3));
      in.push_back(Ort::Value::CreateTensor<bool>(cpuMemory(), &cached, 1, &one, 1));
      for (std::size_t k = 0; k < pastNames.size(); ++k) {
        inNames.push_back(pastNames[k].c_str());
        if (cached) {
          const auto info = past[k].GetTensorTypeAndShapeInfo();
          const auto shape = info.GetShape();
          in.push_back(Ort::Value::CreateTensor<float>(cpuMemory(), past[k].GetTensorMutableData<float>(),
                                                       info.GetElementCount(), shape.data(), shape.size()));
        } else {
          in.push_back(tensor(none, {1, heads, 0, headSize}));
        }
      }
      // Every present on the first step; after it only the decoder's (the encoder's stay as they are).
      std::vector<const char*> outNames = {"logits"};
      std::vector<std::size_t> slots;
      for (std::size_t k = 0; k < presentNames.size(); ++k)
        if (!cached || k % 4 < 2) {
          outNames.push_back(presentNames[k].c_str());
          slots.push_back(k);
        }
      auto out = decoder->Run(run, inNames.data(), in.data(), in.size(), outNames.data(), outNames.size());
      const float* scores = out[0].GetTensorData<float>();
      token = std::max_element(scores, scores + c.vocabulary) - scores;
      if (!cached) past.resize(presentNames.size());
      for (std::size_t j = 0; j < slots.size(); ++j) past[slots[j]] = std::move(out[j + 1]);
      if (steps && t > 0) steps->add(step);
    }
    return token;
  }
};

enum class WhisperStage { encoder, decoder, call };

// The median seconds of the encoder runs and of the decoding steps after each window's first (which
// computes the cross-attention's keys and values): a burst of load on a shared machine moves them
// less than the totals. With them, each one's median page faults and allocations, and the page
// faults of all the encoder runs and of all the windows' decoding (first steps included).
void medianCosts(Result& r, const CostLog& runs, const CostLog& steps, const CostLog& windows) {
  if (!runs.seconds.empty()) {
    r.values["encode_s_median"] = median(runs.seconds);
    r.values["encode_faults_k"] = std::accumulate(runs.faults.begin(), runs.faults.end(), 0.0) / 1e3;
  }
  if (!steps.seconds.empty()) {
    r.values["step_ms_median"] = 1e3 * median(steps.seconds);
    r.values["step_faults_median"] = median(steps.faults);
    r.values["step_allocs_median"] = median(steps.allocations);
    r.values["step_large_MB_median"] = median(steps.largeMB);
  }
  if (!windows.seconds.empty())
    r.values["decode_faults_k"] = std::accumulate(windows.faults.begin(), windows.faults.end(), 0.0) / 1e3;
}

// encoder: `encoderRuns` windows; decoder: `tokens` steps on one window; call: every 30 s window of
// the call encoded and `tokens` steps decoded on it, both models loaded as the app keeps them.
Result oursWhisper(const fs::path& folder, const WhisperCheckpoint& c, WhisperStage stage, const Settings& s) {
  OursWhisper ours{c, {}, {}};
  if (stage != WhisperStage::decoder) ours.encoder = nn::Model::load(folder / "AudioEncoder.mlmodelc", appConfiguration());
  if (stage != WhisperStage::encoder) ours.decoder = nn::Model::load(folder / "TextDecoder.mlmodelc", appConfiguration());
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  r.values["load_faults_k"] = static_cast<double>(minorFaults()) / 1e3;
  std::optional<nn::MultiArray> encoded;
  if (stage == WhisperStage::decoder) {
    encoded.emplace(std::vector<int64_t>{1, c.width, 1, kWhisperFrames}, nn::MultiArrayDataType::float32);
    const auto values = randomValues(static_cast<std::size_t>(c.width * kWhisperFrames), 2);
    std::copy(values.begin(), values.end(), encoded->data<float>());
  }
  const int64_t windows = stage == WhisperStage::call ? whisperWindows(s.minutes) : s.encoderRuns;
  const auto start = Clock::now();
  CostLog runs, steps, decodes;
  if (stage == WhisperStage::decoder) {
    const Counters decode;
    r.values["last_token"] = static_cast<double>(ours.decode(*encoded, s.tokens, &steps));
    decodes.add(decode);
  }
  for (int64_t w = 0; stage != WhisperStage::decoder && w < windows; ++w) {
    const Counters run;
    const nn::MultiArray out = ours.encode(w);
    runs.add(run);
    if (stage != WhisperStage::call) continue;
    const Counters decode;
    (void)ours.decode(out, s.tokens, &steps);
    decodes.add(decode);
  }
  r.values["seconds"] = since(start);
  medianCosts(r, runs, steps, decodes);
  return r;
}

Result bareWhisper(const fs::path& folder, const WhisperCheckpoint& c, WhisperStage stage, const Settings& s,
                   int threads) {
  BareWhisper bare(c, s.bare);
  bare.load(folder, stage != WhisperStage::decoder, stage != WhisperStage::encoder, threads, s.bare);
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  r.values["load_faults_k"] = static_cast<double>(minorFaults()) / 1e3;
  std::vector<float> hidden;
  if (stage == WhisperStage::decoder) {
    // Ours' values, [1, d, 1, 1500] read as [1, 1500, d].
    const auto values = randomValues(static_cast<std::size_t>(c.width * kWhisperFrames), 2);
    hidden.resize(values.size());
    for (int64_t ch = 0; ch < c.width; ++ch)
      for (int64_t f = 0; f < kWhisperFrames; ++f)
        hidden[static_cast<std::size_t>(f * c.width + ch)] = values[static_cast<std::size_t>(ch * kWhisperFrames + f)];
  }
  const int64_t windows = stage == WhisperStage::call ? whisperWindows(s.minutes) : s.encoderRuns;
  const auto start = Clock::now();
  CostLog runs, steps, decodes;
  if (stage == WhisperStage::decoder) {
    const Counters decode;
    r.values["last_token"] = static_cast<double>(bare.decode(hidden.data(), s.tokens, &steps));
    decodes.add(decode);
  }
  for (int64_t w = 0; stage != WhisperStage::decoder && w < windows; ++w) {
    const Counters run;
    auto out = bare.encode(w);
    runs.add(run);
    if (stage != WhisperStage::call) continue;
    const Counters decode;
    (void)bare.decode(out[0].GetTensorMutableData<float>(), s.tokens, &steps);
    decodes.add(decode);
  }
  r.values["seconds"] = since(start);
  medianCosts(r, runs, steps, decodes);
  return r;
}

void whisper(const Settings& s, const WhisperCheckpoint& c) {
  const fs::path folder = whisperFolder(c);
  const std::pair<WhisperStage, std::string> stages[] = {
      {WhisperStage::encoder, "encoder x" + std::to_string(s.encoderRuns)},
      {WhisperStage::decoder, std::to_string(s.tokens) + " tokens"},
      {WhisperStage::call, "call, " + std::to_string(s.tokens) + " tok/30 s"}};
  for (const auto& [stage, name] : stages)
    compare(s, c.family, name, [&, stage] { return oursWhisper(folder, c, stage, s); },
            [&, stage](int threads) { return bareWhisper(folder, c, stage, s, threads); });
}

// ---------------------------------------------------------------- the diarizer

constexpr int64_t kDiarizerWindow = 160000;  // 10 s
constexpr int64_t kDiarizerStep = 32000;     // 2 s
constexpr int64_t kFbankFrames = 998;
constexpr int64_t kSegmentationFrames = 589;
constexpr int kSpeakersPerWindow = 2;
constexpr int64_t kPldaBatch = 32;

struct DiarizerFolders {
  fs::path models;  // the laid-out bundles
  fs::path bare;    // head.onnx, tail.f32, plda.f32
};

DiarizerFolders diarizerFolders() {
  const fs::path root = modelsRoot() / "diarizer";
  const fs::path repository = root / "repository";
  const auto rows = hub::publishedSources("CorvaneInference/speaker-diarization-coreml", "offline");
  if (rows.empty()) throw std::runtime_error("no published rows for the diarizer");
  const fs::path models = root / "models";
  bool present = fs::exists(root / "bare" / "plda.f32");
  for (const auto& row : rows) present = present && hub::publishedPresent(row, models);
  if (!present) {
    run({testsupport::kPython, (testsupport::sourceDir() / "bench/diarizer_published_graphs.py").string(),
         repository.string()});
    for (const auto& row : rows) layOut(row, repository / row.repository, models);
    fs::remove_all(root / "bare");
    fs::rename(repository / "bare", root / "bare");
    fs::remove_all(repository);
  }
  return {models, root / "bare"};
}

int64_t diarizerWindows(double seconds) {
  const auto samples = static_cast<int64_t>(seconds * 16000);
  return samples <= kDiarizerWindow ? 1 : (samples - kDiarizerWindow + kDiarizerStep - 1) / kDiarizerStep + 1;
}

// A speaker's frame weights in a window: active over a stretch of it.
std::vector<float> speakerWeights(int64_t window, int speaker) {
  std::vector<float> w(kSegmentationFrames, 0.0f);
  const int64_t from = (window * 37 + speaker * 211) % 300;
  for (int64_t f = from; f < from + 250; ++f) w[static_cast<std::size_t>(f)] = 1.0f;
  return w;
}

std::vector<float> windowOf(const std::vector<float>& audio, int64_t window) {
  std::vector<float> out(kDiarizerWindow, 0.0f);
  const auto from = static_cast<std::size_t>(window * kDiarizerStep);
  for (std::size_t i = 0; i < out.size() && from + i < audio.size(); ++i) out[i] = audio[from + i];
  return out;
}

// The stages of the diarizer that run models, over every window of the call: "stage" picks one.
enum class DiarizerStage { segmentation, embedding, plda };

// As the diarizer's loader loads them.
nn::ModelConfiguration diarizerConfiguration() { return corvane::DownloadUtils::configurationFor(nn::ComputeUnits::all); }

Result oursDiarizer(const DiarizerFolders& folders, const std::vector<float>& audio, double seconds, DiarizerStage stage) {
  const auto configuration = diarizerConfiguration();
  const char* bundle = stage == DiarizerStage::segmentation ? "Segmentation.mlmodelc"
                       : stage == DiarizerStage::embedding  ? "Embedding.mlmodelc"
                                                            : "PldaRho.mlmodelc";
  const nn::Model model = nn::Model::load(folders.models / bundle, configuration);
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  const int64_t windows = diarizerWindows(seconds);
  const auto start = Clock::now();
  if (stage == DiarizerStage::segmentation) {
    for (int64_t w = 0; w < windows; ++w) {
      nn::MultiArray input({1, 1, kDiarizerWindow}, nn::MultiArrayDataType::float32);
      const auto samples = windowOf(audio, w);
      std::copy(samples.begin(), samples.end(), input.data<float>());
      (void)model.prediction(nn::DictionaryFeatureProvider{{"audio", input}});
    }
  } else if (stage == DiarizerStage::embedding) {
    nn::MultiArray features({1, kFbankFrames, 80}, nn::MultiArrayDataType::float32);
    for (int64_t w = 0; w < windows; ++w) {
      const auto values = randomValues(static_cast<std::size_t>(kFbankFrames * 80), static_cast<unsigned>(w));
      std::copy(values.begin(), values.end(), features.data<float>());
      for (int k = 0; k < kSpeakersPerWindow; ++k) {
        nn::MultiArray weights({1, kSegmentationFrames}, nn::MultiArrayDataType::float32);
        const auto wv = speakerWeights(w, k);
        std::copy(wv.begin(), wv.end(), weights.data<float>());
        (void)model.prediction(nn::DictionaryFeatureProvider{{"fbank_features", features}, {"weights", weights}});
      }
    }
  } else {
    const int64_t embeddings = windows * kSpeakersPerWindow;
    const auto values = randomValues(static_cast<std::size_t>(embeddings * 256), 3);
    for (int64_t from = 0; from < embeddings; from += kPldaBatch) {
      const int64_t n = std::min(kPldaBatch, embeddings - from);
      nn::MultiArray input({n, 256}, nn::MultiArrayDataType::float32);
      std::copy_n(values.begin() + from * 256, n * 256, input.data<float>());
      (void)model.prediction(nn::DictionaryFeatureProvider{{"embeddings", input}});
    }
  }
  r.values["seconds"] = since(start);
  r.values["windows"] = static_cast<double>(windows);
  return r;
}

std::vector<float> readFloats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::vector<float> out(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

// The bare embedding's pooling in plain code: the weights resampled linearly (sample centres) to
// the map's frames, every row's weighted mean and unbiased weighted standard deviation.
std::vector<float> bareStatistics(const float* map, int64_t rows, int64_t frames, const std::vector<float>& weights) {
  std::vector<double> w(static_cast<std::size_t>(frames));
  const auto count = static_cast<int64_t>(weights.size());
  for (int64_t i = 0; i < frames; ++i) {
    const double at = std::max(0.0, (static_cast<double>(i) + 0.5) * static_cast<double>(count) / static_cast<double>(frames) - 0.5);
    const auto lo = std::min(static_cast<int64_t>(at), count - 1);
    const auto hi = std::min(lo + 1, count - 1);
    const double frac = at - static_cast<double>(lo);
    w[static_cast<std::size_t>(i)] = (1 - frac) * weights[static_cast<std::size_t>(lo)] + frac * weights[static_cast<std::size_t>(hi)];
  }
  double v1 = 0, v2 = 0;
  for (double x : w) {
    v1 += x;
    v2 += x * x;
  }
  v1 = std::max(v1, 1e-8);
  std::vector<float> out(static_cast<std::size_t>(2 * rows));
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = map + r * frames;
    double mean = 0;
    for (int64_t f = 0; f < frames; ++f) mean += w[static_cast<std::size_t>(f)] * row[f];
    mean /= v1;
    double var = 0;
    for (int64_t f = 0; f < frames; ++f) var += w[static_cast<std::size_t>(f)] * (row[f] - mean) * (row[f] - mean);
    var /= std::max(v1 - v2 / v1, 1e-8);
    out[static_cast<std::size_t>(r)] = static_cast<float>(mean);
    out[static_cast<std::size_t>(rows + r)] = static_cast<float>(std::sqrt(var));
  }
  return out;
}

Result bareDiarizer(const DiarizerFolders& folders, const std::vector<float>& audio, double seconds, DiarizerStage stage,
                    int threads, const BareOptions& bare) {
  BareEnv env(bare);
  const auto options = bareSessionOptions(threads, bare);
  std::unique_ptr<Ort::Session> session;
  std::vector<float> tail, plda;
  if (stage == DiarizerStage::segmentation)
    session = std::make_unique<Ort::Session>(env.env, graphIn(folders.models / "Segmentation.mlmodelc").c_str(), options);
  else if (stage == DiarizerStage::embedding) {
    session = std::make_unique<Ort::Session>(env.env, (folders.bare / "head.onnx").c_str(), options);
    tail = readFloats(folders.bare / "tail.f32");
  } else {
    plda = readFloats(folders.bare / "plda.f32");
  }
  Result r;
  r.values["load_MB"] = bench::statusMB("VmHWM");
  r.values["loaded_rss_MB"] = bench::statusMB("VmRSS");
  const int64_t windows = diarizerWindows(seconds);
  Ort::RunOptions run;
  const auto start = Clock::now();
  if (stage == DiarizerStage::segmentation) {
    const char* in = "input_values";
    const char* out = "logits";
    for (int64_t w = 0; w < windows; ++w) {
      auto samples = windowOf(audio, w);
      auto input = tensor(samples, {1, 1, kDiarizerWindow});
      (void)session->Run(run, &in, &input, 1, &out, 1);
    }
  } else if (stage == DiarizerStage::embedding) {
    const char* in = "feats";
    const char* out = "map";
    const int64_t inputs = 5120;
    for (int64_t w = 0; w < windows; ++w) {
      auto values = randomValues(static_cast<std::size_t>(kFbankFrames * 80), static_cast<unsigned>(w));
      // The head once per window (as our cut graph keeps the map of the features it last saw), the
      // pooling and the tail per speaker.
      auto input = tensor(values, {1, kFbankFrames, 80});
      auto map = session->Run(run, &in, &input, 1, &out, 1);
      for (int k = 0; k < kSpeakersPerWindow; ++k) {
        const auto shape = map[0].GetTensorTypeAndShapeInfo().GetShape();  // [1, 256, 10, frames]
        const auto stats = bareStatistics(map[0].GetTensorData<float>(), shape[1] * shape[2], shape[3], speakerWeights(w, k));
        std::vector<float> embedding(256);
        for (std::size_t o = 0; o < 256; ++o) {
          double sum = tail[256 * static_cast<std::size_t>(inputs) + o];
          const float* row = tail.data() + o * static_cast<std::size_t>(inputs);
          for (std::size_t i = 0; i < static_cast<std::size_t>(inputs); ++i) sum += row[i] * stats[i];
          embedding[o] = static_cast<float>(sum);
        }
      }
    }
  } else {
    // sqrt(256) l2(e - mean1), sqrt(128) l2(x lda - mean2), (x - mu) projected.
    const float* mean1 = plda.data();
    const float* mean2 = mean1 + 256;
    const float* lda = mean2 + 128;
    const float* mu = lda + 256 * 128;
    const float* projection = mu + 128;
    const int64_t embeddings = windows * kSpeakersPerWindow;
    const auto values = randomValues(static_cast<std::size_t>(embeddings * 256), 3);
    std::vector<double> x(256), y(128), rho(128);
    for (int64_t e = 0; e < embeddings; ++e) {
      double norm = 0;
      for (std::size_t i = 0; i < 256; ++i) norm += (x[i] = values[static_cast<std::size_t>(e * 256) + i] - mean1[i]) * x[i];
      for (double& v : x) v *= 16.0 / std::sqrt(std::max(norm, 1e-30));
      norm = 0;
      for (std::size_t j = 0; j < 128; ++j) {
        double sum = -mean2[j];
        for (std::size_t i = 0; i < 256; ++i) sum += x[i] * lda[i * 128 + j];
        norm += (y[j] = sum) * sum;
      }
      for (std::size_t j = 0; j < 128; ++j) y[j] = y[j] * std::sqrt(128.0 / std::max(norm, 1e-30)) - mu[j];
      for (std::size_t k = 0; k < 128; ++k) {
        double sum = 0;
        for (std::size_t j = 0; j < 128; ++j) sum += projection[k * 128 + j] * y[j];
        rho[k] = sum;
      }
    }
  }
  r.values["seconds"] = since(start);
  r.values["windows"] = static_cast<double>(windows);
  return r;
}

void diarizer(const Settings& s) {
  const DiarizerFolders folders = diarizerFolders();
  const double seconds = 60 * s.minutes;
  const std::vector<float> audio = callAudio(seconds);
  const std::pair<DiarizerStage, const char*> stages[] = {{DiarizerStage::segmentation, "segmentation"},
                                                          {DiarizerStage::embedding, "embedding x2/window"},
                                                          {DiarizerStage::plda, "plda"}};
  for (const auto& [stage, name] : stages)
    compare(s, "diarizer", name, [&, stage] { return oursDiarizer(folders, audio, seconds, stage); },
            [&, stage](int threads) { return bareDiarizer(folders, audio, seconds, stage, threads, s.bare); });
}

// ---------------------------------------------------------------- arguments

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, by);)
    if (!item.empty()) out.push_back(item);
  return out;
}

Settings parseArguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 == argc)
      throw std::runtime_error(key + " needs a value; usage: SpeechPeerBench [--family parakeet,whisper-small,"
                               "whisper-turbo,diarizer] [--threads 2,4] [--rounds N] [--minutes M] [--tokens N] "
                               "[--encoder-runs N] [--layers N] [--stages call,...] [--bare k=v,...]");
    const std::string value = argv[i + 1];
    if (key == "--family") s.families = split(value, ',');
    else if (key == "--threads") {
      s.threads.clear();
      for (const auto& t : split(value, ',')) s.threads.push_back(std::stoi(t));
    } else if (key == "--rounds") s.rounds = std::stoi(value);
    else if (key == "--minutes") s.minutes = std::stod(value);
    else if (key == "--tokens") s.tokens = std::stoi(value);
    else if (key == "--encoder-runs") s.encoderRuns = std::stoi(value);
    else if (key == "--layers") s.layers = std::stoi(value);
    else if (key == "--stages") s.stages = split(value, ',');
    else if (key == "--bare") {
      for (const auto& kv : split(value, ',')) {
        const auto eq = kv.find('=');
        const std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (k == "spin") s.bare.entries["session.intra_op.allow_spinning"] = v;
        else if (k == "spin_us") s.bare.entries["session.intra_op.spin_duration_us"] = v;
        else if (k == "stop") s.bare.entries["session.force_spinning_stop"] = v;
        else if (k == "mmap") s.bare.mmapThreshold = std::stol(v);
        else if (k == "mmap_after_load") s.bare.mmapAfterLoad = std::stol(v);
        else if (k == "arena") s.bare.arena = v != "0";
        else if (k == "mem_pattern") s.bare.memPattern = v != "0";
        else if (k == "joint_threads") s.bare.decodingThreads = std::stoi(v);
        else if (k == "env_arena") s.bare.envArena = std::stoi(v);
        else if (k.rfind("session.", 0) == 0) s.bare.entries[k] = v;
        else throw std::runtime_error("unknown bare option " + k);
      }
    } else throw std::runtime_error("unknown argument " + key);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Settings s = parseArguments(argc, argv);
    std::printf("load %s, %zu processors, %g minutes\n", bench::loadAverage().c_str(), ownProcessors().size(), s.minutes);
    header();
    for (const auto& family : s.families) {
      if (family == "parakeet") parakeet(s);
      else if (family == kWhisperSmall.family) whisper(s, kWhisperSmall);
      else if (family == kWhisperTurbo.family) whisper(s, kWhisperTurbo);
      else if (family == "diarizer") diarizer(s);
      else throw std::runtime_error("unknown family " + family);
    }
    std::printf("load %s\n", bench::loadAverage().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SpeechPeerBench: %s\n", e.what());
    return 1;
  }
  return 0;
}
