// The language-model runtime against llama.cpp on the same model shape, in one process, the two
// measured alternately so that both see the same machine.
//
// The shape is the synthetic 2B-class decoder of MLXBench (Qwen3 architecture: hidden 2048, 28
// layers, 16 heads, 8 key/value heads of 128, MLP 6144, vocabulary 151,936, head tied to the
// embedding) with random weights: ours 4-bit affine group 64 with bfloat16 scales and biases as
// an MLX checkpoint stores them, llama.cpp's Q4_0 (both 4.5 bits per weight), written as GGUF by
// bench/peer/write_gguf.py. llama.cpp is the prebuilt CPU build of node-llama-cpp, fetched by
// bench/peer/fetch-llama-cpp when this target is built and loaded here with dlopen.
//
// Per round and thread count:
//   prefill   512 tokens from position 0, logits of the last token only;
//   decode    the median of 64 single-token steps at a context of 256 (each step's entry is
//             removed again) after 8 warm-up steps, argmax included; ours also against the plain
//             read of the step's weight bytes in the sequence of parallel jobs the step runs them
//             in (the read floor of MLXBench's BM_Decode2BClass4Bit), measured after each step.
// Each round prints the load average. Two runs matter: 4 threads while other programs keep the
// other cores busy (a build, say), and every core on a quiet machine; llama.cpp's spinning
// barriers collapse when its threads share cores with other programs, so more threads than the
// machine has free say nothing.
//
//   build/bin/LlamaPeerBench --threads 4 --rounds 5       # busy machine: note the load average
//   build/bin/LlamaPeerBench --threads all --rounds 5     # quiet machine, every core
//
// --summary N (N > 0) instead measures what summarising a long transcript costs: a prompt of N tokens
// (a one-hour call is about 12,000) prefilled from position 0 in chunks of 512, as the runtime
// prepares a long prompt, then --generate greedy tokens one at a time after it; both times against
// llama.cpp's for the same token counts, with the same batch size. With --model hybrid it does so
// on the default summary model's architecture instead (bench/SyntheticHybrid.hpp, vocabulary
// 151,936, head untied; llama.cpp's "qwen35" of the same dimensions).
//
//   build/bin/LlamaPeerBench [--threads 4,8,all] [--rounds 3] [--prefill 512] [--context 256] [--steps 64]
//   build/bin/LlamaPeerBench --summary 12000 [--generate 64] [--model dense|hybrid] [--threads 4] [--rounds 1]

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../ProcessStatus.hpp"
#include "../SyntheticDecoder.hpp"
#include "../SyntheticHybrid.hpp"
#include "MLX/ThreadPool.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "llama.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;

// ---------------------------------------------------------------- llama.cpp through dlopen

// One function of the library, typed by its declaration in llama.h.
template <class F>
F* symbol(void* library, const char* name) {
  void* p = dlsym(library, name);
  if (!p) throw std::runtime_error(std::string("llama.cpp has no ") + name);
  return reinterpret_cast<F*>(p);
}
#define LLAMA_FN(name) decltype(&::name) name = symbol<std::remove_pointer_t<decltype(&::name)>>(library_, #name)

class Llama {
 public:
  Llama(const fs::path& libraries, const fs::path& model, int contextSize) {
    // libllama finds libggml beside it (RUNPATH $ORIGIN); ggml then loads the CPU backend built
    // for this processor from the same folder.
    ggml_ = dlopen((libraries / "libggml.v0.9.0.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    library_ = dlopen((libraries / "libllama.v0.9.0.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!ggml_ || !library_) throw std::runtime_error(std::string("cannot load llama.cpp: ") + dlerror());
    fns_.emplace(library_);
    symbol<void(const char*)>(ggml_, "ggml_backend_load_all_from_path")(libraries.c_str());
    fns_->llama_log_set([](ggml_log_level level, const char* text, void*) {
      if (level >= GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
    }, nullptr);
    fns_->llama_backend_init();
    llama_model_params mp = fns_->llama_model_default_params();
    model_ = fns_->llama_model_load_from_file(model.c_str(), mp);
    if (!model_) throw std::runtime_error("llama.cpp cannot load " + model.string());
    llama_context_params cp = fns_->llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(contextSize);
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.no_perf = true;
    context_ = fns_->llama_init_from_model(model_, cp);
    if (!context_) throw std::runtime_error("llama.cpp cannot make a context");
    batch_ = fns_->llama_batch_init(512, 0, 1);
    vocab_ = fns_->llama_vocab_n_tokens(fns_->llama_model_get_vocab(model_));
  }
  ~Llama() {
    fns_->llama_batch_free(batch_);
    fns_->llama_free(context_);
    fns_->llama_model_free(model_);
  }

  void setThreads(int n) { fns_->llama_set_n_threads(context_, n, n); }

  // Tokens at positions from..from+n-1 with logits for the last one; returns its argmax.
  int decode(const std::vector<int>& tokens, int from) {
    batch_.n_tokens = static_cast<int32_t>(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      batch_.token[i] = tokens[i];
      batch_.pos[i] = from + static_cast<int>(i);
      batch_.n_seq_id[i] = 1;
      batch_.seq_id[i][0] = 0;
      batch_.logits[i] = i + 1 == tokens.size();
    }
    if (fns_->llama_decode(context_, batch_) != 0) throw std::runtime_error("llama_decode failed");
    const float* logits = fns_->llama_get_logits_ith(context_, -1);
    return static_cast<int>(std::max_element(logits, logits + vocab_) - logits);
  }
  // Drops every cached position from `from` on.
  void truncate(int from) { fns_->llama_memory_seq_rm(fns_->llama_get_memory(context_), 0, from, -1); }

 private:
  struct Fns {
    explicit Fns(void* library) : library_(library) {}
    void* library_;  // read by the initialisers below
    LLAMA_FN(llama_log_set);
    LLAMA_FN(llama_backend_init);
    LLAMA_FN(llama_model_default_params);
    LLAMA_FN(llama_context_default_params);
    LLAMA_FN(llama_model_load_from_file);
    LLAMA_FN(llama_init_from_model);
    LLAMA_FN(llama_model_get_vocab);
    LLAMA_FN(llama_vocab_n_tokens);
    LLAMA_FN(llama_batch_init);
    LLAMA_FN(llama_batch_free);
    LLAMA_FN(llama_decode);
    LLAMA_FN(llama_get_logits_ith);
    LLAMA_FN(llama_get_memory);
    LLAMA_FN(llama_memory_seq_rm);
    LLAMA_FN(llama_set_n_threads);
    LLAMA_FN(llama_free);
    LLAMA_FN(llama_model_free);
  };
  void* ggml_ = nullptr;
  void* library_ = nullptr;
  std::optional<Fns> fns_;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  llama_batch batch_{};
  int vocab_ = 0;
};

// ---------------------------------------------------------------- ours

// The synthetic decoder behind the interface the measuring code shares with Llama.
class Ours {
 public:
  int decode(const std::vector<int>& tokens, int /*from: the cache holds exactly that many*/) { return model_.decode(tokens); }
  void truncate(int from) { model_.truncate(from); }
  void readFloor() const { model_.readFloor(); }

 private:
  bench::SyntheticDecoder model_;
};

// The synthetic hybrid the same way; its recurrent state can only start over.
class OursHybrid {
 public:
  int decode(const std::vector<int>& tokens, int /*from*/) { return model_.decode(tokens); }
  void truncate(int from) {
    if (from != 0) throw std::logic_error("the hybrid's state cannot be cut back");
    model_.reset();
  }

 private:
  bench::SyntheticHybrid model_{151936, /*tied=*/false};
};

// ---------------------------------------------------------------- measuring

struct Options {
  std::vector<int> threads;
  bool hybrid = false;
  int summary = 0, generate = 64;
  int rounds = 3;
  int prefill = 512;
  int context = 256;
  int warmup = 8, steps = 64;
};

std::vector<int> promptTokens(int n) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back(1000 + (i * 7919) % 100000);
  return t;
}

template <class Model>
double prefillSeconds(Model& m, int tokens) {
  m.truncate(0);
  const auto t0 = Clock::now();
  m.decode(promptTokens(tokens), 0);
  return seconds(t0, Clock::now());
}

// A long prompt in chunks of 512 from position 0, then `generate` greedy steps: the seconds of each.
template <class Model>
std::pair<double, double> summarySeconds(Model& m, int tokens, int generate) {
  m.truncate(0);
  const std::vector<int> prompt = promptTokens(tokens);
  const auto t0 = Clock::now();
  int token = 0;
  for (int at = 0; at < tokens; at += 512) {
    const int end = std::min(tokens, at + 512);
    token = m.decode(std::vector<int>(prompt.begin() + at, prompt.begin() + end), at);
  }
  const auto t1 = Clock::now();
  for (int i = 0; i < generate; ++i) token = m.decode({token}, tokens + i);
  return {seconds(t0, t1), seconds(t1, Clock::now())};
}

// Median step seconds at a fixed context; `after` runs after each timed step (not timed).
template <class Model, class After>
double decodeSeconds(Model& m, const Options& o, After after) {
  m.truncate(0);
  m.decode(promptTokens(o.context), 0);
  std::vector<double> times;
  int token = 1;
  for (int i = 0; i < o.warmup + o.steps; ++i) {
    const auto t0 = Clock::now();
    token = m.decode({token}, o.context);
    const double t = seconds(t0, Clock::now());
    m.truncate(o.context);
    if (i >= o.warmup) times.push_back(t);
    after();
  }
  return bench::median(times);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--threads") {
      std::stringstream list(value);
      // "all": the cores this process may run on.
      for (std::string item; std::getline(list, item, ',');) o.threads.push_back(item == "all" ? mlx::threadCount() : std::atoi(item.c_str()));
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (arg == "--prefill") {
      o.prefill = std::atoi(value.c_str());
    } else if (arg == "--context") {
      o.context = std::atoi(value.c_str());
    } else if (arg == "--summary") {
      o.summary = std::atoi(value.c_str());
    } else if (arg == "--generate") {
      o.generate = std::atoi(value.c_str());
    } else if (arg == "--steps") {
      o.steps = std::atoi(value.c_str());
    } else if (arg == "--model" && (value == "dense" || value == "hybrid")) {
      o.hybrid = value == "hybrid";
    } else {
      return std::nullopt;
    }
  }
  for (int t : o.threads)
    if (t < 1) return std::nullopt;
  if (o.rounds < 1 || o.prefill < 1 || o.prefill > 512 || o.context < 1 || o.context > 3000 || o.steps < 0 ||
      o.summary < 0 || o.summary > 32000 || o.generate < 0 || o.generate > 1000 || (o.hybrid && o.summary == 0))
    return std::nullopt;
  if (o.threads.empty()) o.threads = {4, mlx::threadCount()};
  return o;
}

// --summary: prefill and generation of a long prompt, ours against llama.cpp, per round and thread
// count.
template <class Model>
int summary(Llama& llama, Model& ours, const Options& o) {
  std::printf("%-8s %-7s %-5s %8s %12s %12s %8s  %s\n", "measure", "threads", "round", "tokens", "ours s", "llama.cpp s",
              "ratio", "load average");
  for (int round = 0; round < o.rounds; ++round)
    for (int n : o.threads) {
      mlx::setThreadCount(n);
      llama.setThreads(n);
      std::pair<double, double> a, b;
      if (round % 2 == 0) {
        a = summarySeconds(ours, o.summary, o.generate);
        b = summarySeconds(llama, o.summary, o.generate);
      } else {
        b = summarySeconds(llama, o.summary, o.generate);
        a = summarySeconds(ours, o.summary, o.generate);
      }
      const std::string load = bench::loadAverage();
      std::printf("%-8s %-7d %-5d %8d %12.2f %12.2f %8.3f  %s\n", "prefill", n, round, o.summary, a.first, b.first,
                  a.first / b.first, load.c_str());
      std::printf("%-8s %-7d %-5d %8d %12.2f %12.2f %8.3f  %s\n", "generate", n, round, o.generate, a.second, b.second,
                  a.second / b.second, load.c_str());
    }
  std::printf("(ratio = ours / llama.cpp; target at most 1.0)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: LlamaPeerBench [--threads 4,8,all] [--rounds N] [--prefill N<=512] [--context N] [--steps N (0: no decode)]\n"
                         "       LlamaPeerBench --summary N<=32000 [--generate N] [--model dense|hybrid] [--threads ...] [--rounds N]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path deps = testsupport::depsDir();
  const fs::path libraries = deps / "llama-cpp" / "lib";
  if (!fs::exists(libraries / "libllama.v0.9.0.so")) {
    std::printf("LlamaPeerBench: skipped, the llama.cpp peer is not in %s (bench/peer/fetch-llama-cpp fetches it)\n",
                libraries.c_str());
    return 0;
  }
  const fs::path gguf = deps / "llama-cpp" / "models" / (options->hybrid ? "qwen35-2b-class-q4_0.gguf" : "qwen3-2b-class-q4_0.gguf");
  try {
    if (!fs::exists(gguf)) {
      std::printf("writing %s\n", gguf.c_str());
      fs::create_directories(gguf.parent_path());
      // The hybrid's dimensions are the writer's defaults for its architecture but for the layers.
      const std::string command = std::string(testsupport::kPython) + " '" +
                                  (testsupport::sourceDir() / "bench/peer/write_gguf.py").string() + "' --out '" + gguf.string() +
                                  "' --tokenizer '" + (deps / "tokenizers/qwen3/tokenizer.json").string() + "'" +
                                  (options->hybrid ? " --arch qwen35 --layers 24 --heads 8 --kv-heads 2 --head-dim 256" : "");
      if (std::system(command.c_str()) != 0) throw std::runtime_error("write_gguf.py failed");
    }
    Llama llama(libraries, gguf, options->summary > 0 ? options->summary + options->generate + 16 : 1024);
    if (options->hybrid) {
      OursHybrid ours;
      return summary(llama, ours, *options);
    }
    Ours ours;
    if (options->summary > 0) return summary(llama, ours, *options);
    std::printf("%-8s %-7s %-5s %12s %12s %8s %14s %10s  %s\n", "measure", "threads", "round", "ours ms", "llama.cpp ms",
                "ratio", "read floor ms", "/floor", "load average");
    struct Row {
      std::vector<double> ours, peer, floor;
    };
    std::vector<Row> prefill(options->threads.size()), decode(options->threads.size());
    for (int round = 0; round < options->rounds; ++round) {
      for (size_t ti = 0; ti < options->threads.size(); ++ti) {
        const int n = options->threads[ti];
        mlx::setThreadCount(n);
        llama.setThreads(n);
        // Alternate who goes first.
        double po, pp;
        if (round % 2 == 0) {
          po = prefillSeconds(ours, options->prefill);
          pp = prefillSeconds(llama, options->prefill);
        } else {
          pp = prefillSeconds(llama, options->prefill);
          po = prefillSeconds(ours, options->prefill);
        }
        prefill[ti].ours.push_back(po);
        prefill[ti].peer.push_back(pp);
        std::printf("%-8s %-7d %-5d %12.1f %12.1f %8.3f %14s %10s  %s\n", "prefill", n, round, po * 1e3, pp * 1e3, po / pp, "", "",
                    bench::loadAverage().c_str());
        if (options->steps == 0) continue;
        std::vector<double> floors;
        auto timeFloor = [&] {
          const auto t0 = Clock::now();
          ours.readFloor();
          floors.push_back(seconds(t0, Clock::now()));
        };
        double dp = 0, dd = 0;
        if (round % 2 == 0) {
          dd = decodeSeconds(ours, *options, timeFloor);
          dp = decodeSeconds(llama, *options, [] {});
        } else {
          dp = decodeSeconds(llama, *options, [] {});
          dd = decodeSeconds(ours, *options, timeFloor);
        }
        const double floor = bench::median(floors);
        decode[ti].ours.push_back(dd);
        decode[ti].peer.push_back(dp);
        decode[ti].floor.push_back(floor);
        std::printf("%-8s %-7d %-5d %12.2f %12.2f %8.3f %14.2f %10.3f  %s\n", "decode", n, round, dd * 1e3, dp * 1e3, dd / dp,
                    floor * 1e3, dd / floor, bench::loadAverage().c_str());
        std::fflush(stdout);
      }
    }
    std::printf("\nmedians over %d rounds (ratio = ours / llama.cpp; target at most 1.0; decode /floor target at most 1.1)\n",
                options->rounds);
    for (size_t ti = 0; ti < options->threads.size(); ++ti) {
      using bench::median;
      const Row& p = prefill[ti];
      const Row& s = decode[ti];
      std::printf("threads %d: prefill %d tokens %.1f ms against %.1f ms (ratio %.3f, %.1f against %.1f tokens/s); decode %.2f ms against "
                  "%.2f ms (ratio %.3f), read floor %.2f ms (step / floor %.3f)\n",
                  options->threads[ti], options->prefill, median(p.ours) * 1e3, median(p.peer) * 1e3, median(p.ours) / median(p.peer),
                  options->prefill / median(p.ours), options->prefill / median(p.peer), median(s.ours) * 1e3, median(s.peer) * 1e3,
                  median(s.ours) / median(s.peer), median(s.floor) * 1e3, median(s.ours) / median(s.floor));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LlamaPeerBench: %s\n", e.what());
    return 1;
  }
  return 0;
}
