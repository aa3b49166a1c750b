// Encode throughput of the Qwen3 tokenizer on 10 MB of mixed-language text, against the
// JavaScript implementation of the same format run under node on the same text in the same run.
// Counters: bytes/s and tokens/s of ours; referenceRatio = reference seconds / our seconds
// (higher is better, single-threaded); sameIds is 1 when both produced the same ids.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

std::string mixedText(std::size_t bytes) {
  static const char* kSentences[] = {
      "The meeting started at 9:30 and we discussed the quarterly numbers in detail.",
      "Die Besprechung dauerte länger als geplant, weil Müller noch Fragen zur Straße hatte.",
      "Nous avons décidé de reporter la réunion à jeudi prochain, à 14 h 00.",
      "我们今天讨论了项目的进度，下周再开会。",
      "東京は晴れです。会議の議事録を共有してください。",
      "El equipo presentó los resultados del segundo trimestre con entusiasmo.",
      "def summarize(items):\n    return [item.strip() for item in items if item]\n",
      "Action items: 1) send the slides 2) book the room 3) update the roadmap 🚀",
      "    indented line with    irregular   spacing\n\n",
      "Она сказала, что всё будет готово к понедельнику.",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kSentences) - 1);
  std::uniform_int_distribution<int> number(0, 99999);
  std::string text;
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    text += kSentences[pick(rng)];
    text += ' ';
    text += std::to_string(number(rng));
    text += (number(rng) % 5 == 0) ? "\n" : " ";
  }
  return text;
}

struct Reference {
  double seconds = 0;
  long long tokens = 0;
  long long checksum = 0;
};

Reference runReference(const std::filesystem::path& folder, const std::filesystem::path& textFile) {
  std::string out;
  const auto script = testsupport::sourceDir() / "bench/tokenizer_encode.mjs";
  if (testsupport::runToolCapture({"node", script.string(), testsupport::depsDir().string(), folder.string(), textFile.string()},
                                  out) != 0)
    return {};
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return {};
  return {j["seconds"].get<double>(), j["tokens"].get<long long>(), j["checksum"].get<long long>()};
}

void BM_EncodeQwen3MixedText(benchmark::State& state) {
  const auto folder = testsupport::depsDir() / "tokenizers/qwen3";
  if (!std::filesystem::exists(folder / "tokenizer.json")) {
    state.SkipWithError("run scripts/bootstrap for the tokenizer files");
    return;
  }
  const std::string text = mixedText(10 * 1000 * 1000);
  testsupport::ScratchDir dir("tokenizer-bench");
  {
    std::ofstream(dir / "text.txt", std::ios::binary) << text;
  }
  const auto tokenizer = platform::tokenizers::Tokenizer::fromFolder(folder);
  const Reference reference = runReference(folder, dir / "text.txt");

  std::vector<int> ids;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ids = tokenizer->encode(text, false);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(ids.data());
  }
  long long checksum = 0;
  for (int id : ids) checksum = (checksum * 31 + id) % 1000000007;
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(text.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(ids.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["referenceMB/s"] = reference.seconds > 0 ? static_cast<double>(text.size()) / reference.seconds / 1e6 : 0;
  state.counters["referenceRatio"] = reference.seconds > 0 ? reference.seconds / seconds : 0;
  state.counters["sameIds"] = reference.tokens == static_cast<long long>(ids.size()) && reference.checksum == checksum;
}
BENCHMARK(BM_EncodeQwen3MixedText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
