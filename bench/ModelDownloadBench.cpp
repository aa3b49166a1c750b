// Downloads a 200 MB model file from the loopback hub through the package's download path and
// compares it with a plain local copy of the same file measured in the same run. The body streams
// to disk, so the peak resident memory should not grow with the file: the "peakRssGrowthMB"
// counter shows how much it did.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "ProcessStatus.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kFileBytes = 200ll << 20;
const std::string kRepo = "CorvaneInference/silero-vad-coreml";
const std::string kBundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

double peakRssMB() { return bench::statusMB("VmHWM"); }

struct Fixture {
  Fixture() {
    hub.addFile(kRepo, kBundle + "/coremldata.bin", "{}");
    const fs::path big = hub.root() / kRepo / kBundle / "weights" / "weight.bin";
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::int64_t written = 0; written < kFileBytes; written += static_cast<std::int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    source = big;
  }
  testsupport::LoopbackHub hub;
  testsupport::TempDir cache;
  fs::path source;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LocalCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.cache.path() / "copy.bin";
  for (auto _ : state) {
    fs::copy_file(f.source, target, fs::copy_options::overwrite_existing);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_LocalCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HubDownload(benchmark::State& state) {
  Fixture& f = fixture();
  testsupport::ScopedEnv registry("REGISTRY_URL", f.hub.baseURL());
  // The listing walk of a repository of bundles in our format.
  testsupport::ScopedEnv bundles("VERBATRIX_SOURCE_SILERO_VAD", "bundles");
  const double before = peakRssMB();
  for (auto _ : state) {
    corvane::DownloadUtils::downloadRepo(corvane::Repo::vad, f.cache.path(), std::nullopt);
    state.PauseTiming();
    corvane::DownloadUtils::clearModelCache(corvane::Repo::vad, f.cache.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["peakRssGrowthMB"] = peakRssMB() - before;
}
BENCHMARK(BM_HubDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
