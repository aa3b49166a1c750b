// Loads a synthetic 2B-class 4-bit model folder (about 1.2 GB of packed weights, written to a
// temporary folder by the benchmark and deleted afterwards) through the package's weight loader,
// and compares it with reading the same files once in the same run. Counters: "loadOverRead"
// (target at most 2) and "peakRssGrowthOverWeights" (target near 1 or below: weights are
// memory-mapped, not copied).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/nn/Layers.hpp"
#include "ParlanceCommon/Load/Load.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "ProcessStatus.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kWidth = 4096;
constexpr int kLayers = 120;  // ~10 MB of packed weight, scales and biases each
constexpr int kGroup = 64;

double peakRssMB() { return bench::statusMB("VmHWM"); }

class BenchModel : public parlance::LanguageModel {
 public:
  BenchModel() {
    for (int i = 0; i < kLayers; ++i) layers.push_back(std::make_shared<mlx::nn::Linear>(kWidth, kWidth, false));
    registerModules("layers", &layers);
  }
  parlance::PrepareResult prepare(const parlance::LMInput& input, parlance::KVCacheList&, std::optional<int>) override {
    return input.text;
  }
  mlx::Array operator()(const mlx::Array& inputs, parlance::KVCacheList*) override { return inputs; }
  std::vector<std::shared_ptr<mlx::nn::Linear>> layers;
};

struct Folder {
  Folder() {
    std::ofstream(dir.path() / "config.json") << R"({"model_type": "bench", "quantization": {"group_size": 64, "bits": 4}})";
    std::vector<uint32_t> packed(static_cast<size_t>(kWidth * kWidth / 8));
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint32_t>(i * 2654435761u);
    auto weight = mlx::Array::fromVector(packed, {kWidth, kWidth / 8});
    auto scales = mlx::full({kWidth, kWidth / kGroup}, mlx::Array(0.01f));
    auto biases = mlx::full({kWidth, kWidth / kGroup}, mlx::Array(-0.08f));
    // Several shards, as real checkpoints are split.
    for (int shard = 0; shard < 4; ++shard) {
      std::map<std::string, mlx::Array> tensors;
      for (int i = shard * kLayers / 4; i < (shard + 1) * kLayers / 4; ++i) {
        const std::string p = "layers." + std::to_string(i);
        tensors.insert_or_assign(p + ".weight", weight);
        tensors.insert_or_assign(p + ".scales", scales);
        tensors.insert_or_assign(p + ".biases", biases);
      }
      mlx::saveSafetensors(dir.path() / ("model-" + std::to_string(shard) + ".safetensors"), tensors);
    }
    for (const auto& e : fs::directory_iterator(dir.path())) bytes += static_cast<double>(fs::file_size(e.path()));
  }
  testsupport::TempDir dir;
  double bytes = 0;
};

Folder& folder() {
  static Folder f;
  return f;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadQuantizedModelFolder(benchmark::State& state) {
  auto& f = folder();
  const double rssBefore = peakRssMB();
  double readSeconds = 0, loadSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(1 << 20);
    for (const auto& e : fs::directory_iterator(f.dir.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        benchmark::DoNotOptimize(buffer[0]);
      }
    }
    readSeconds += secondsSince(start);

    start = std::chrono::steady_clock::now();
    auto model = std::make_shared<BenchModel>();
    auto base = parlance::loadBaseConfiguration(f.dir.path(), "bench/model");
    parlance::loadWeights(f.dir.path(), *model, base.quantization(), base.perLayerQuantization());
    benchmark::DoNotOptimize(model);
    loadSeconds += secondsSince(start);
  }
  state.counters["loadOverRead"] = loadSeconds / readSeconds;
  state.counters["weightMB"] = f.bytes / (1 << 20);
  state.counters["peakRssGrowthOverWeights"] = (peakRssMB() - rssBefore) * (1 << 20) / f.bytes;
}
BENCHMARK(BM_LoadQuantizedModelFolder)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
