// Times a 512x2048x6144 float matmul through libtorch. Reference BLAS is about 200x slower than
// OpenBLAS, so a machine that fell back to it shows at once in the GFLOP/s counter.
#include <torch/torch.h>

#include <benchmark/benchmark.h>

static void BM_TorchMatmul(benchmark::State& state) {
  constexpr int64_t m = 512, k = 2048, n = 6144;
  torch::manual_seed(1);
  auto a = torch::randn({m, k});
  auto b = torch::randn({k, n});
  for (auto _ : state) {
    auto c = torch::matmul(a, b);
    benchmark::DoNotOptimize(c.data_ptr<float>());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * k * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TorchMatmul)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
