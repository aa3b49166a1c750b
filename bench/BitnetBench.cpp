// Bitnet decoding: the packed ternary matrix-vector product and a whole decode step, against the
// memory bandwidth measured in the same run.
//
// BM_TernaryMatVec/<outputs>/<inputs>: one row times a packed ternary matrix (2 bits a weight) at
//   the 2B preset's MLP shapes, 6912 x 2560 (gate, up) and 2560 x 6912 (down). The calls cycle
//   through copies of the matrix that together exceed the last-level cache, so every call streams
//   its bytes from memory. bandwidth_fraction is the median over the calls of (time of the matrix's
//   bytes at the bandwidth of a streaming read just before) / (time of the call); target 0.8, as the
//   4-bit products reach (MLXBench's BM_Q4MatVec). fraction_of_limit is the same against the best
//   streaming read of the run.
// BM_BitnetDecodeStep: one token at 1,000 tokens of context through BitnetModel with the 2B
//   preset's dimensions (hidden 2560, 30 layers, MLP 6912, 20 heads of 128 over 5 kv heads,
//   vocabulary 128,256, tied head), random packed weights and a 4-bit (group 64) embedding, against
//   the plain read of its weight bytes in the jobs the step runs them in (read_floor_ms, as
//   MLXBench measures it). Target: step_over_read_floor at most 1.5.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "DecodeFloor.hpp"
#include "MLX/BitLinear.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Models/Bitnet.hpp"

namespace {

using bench::Clock;
using bench::seconds;
using mlx::Array;

constexpr int64_t kContext = 1000;

Array randomBytes(const mlx::Shape& shape, uint32_t seed) {
  std::mt19937 gen(seed);
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const uint32_t r = gen();
    std::memcpy(bytes.data() + i, &r, 4);
  }
  return Array::fromVector(bytes, shape);
}

void BM_MemoryBandwidthLimit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::bandwidthLimit());
  state.counters["GB_per_s"] = bench::bandwidthLimit() / 1e9;
}

void BM_TernaryMatVec(benchmark::State& state) {
  const int64_t outputs = state.range(0), inputs = state.range(1);
  const int64_t bytes = outputs / 4 * inputs;
  const int64_t copies = std::max<int64_t>(2, (int64_t{128} << 20) / bytes);
  std::vector<Array> weights;
  for (int64_t i = 0; i < copies; ++i) weights.push_back(randomBytes({outputs / 4, inputs}, static_cast<uint32_t>(i)));
  const Array scale = mlx::astype(Array::fromVector(std::vector<float>{0.02f}, {1}), mlx::bfloat16);
  const Array x = mlx::astype(mlx::random::normal({1, inputs}), mlx::bfloat16);
  const Array probe = mlx::ones({int64_t{1} << 26});
  std::vector<double> fractions;
  size_t next = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(bench::readAll(probe));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(mlx::fast::bitlinearMatmul(x, weights[next], scale, outputs));
    auto t2 = Clock::now();
    next = (next + 1) % weights.size();
    state.SetIterationTime(seconds(t1, t2));
    fractions.push_back(static_cast<double>(bytes) / (static_cast<double>(probe.nbytes()) / seconds(t0, t1)) / seconds(t1, t2));
  }
  state.counters["weight_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["GB_per_s"] = benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
  state.counters["fraction_of_limit"] = benchmark::Counter(
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / bench::bandwidthLimit(), benchmark::Counter::kIsRate);
  state.counters["bandwidth_fraction"] = bench::median(fractions);
  state.SetLabel("target: bandwidth_fraction >= 0.8");
}

const char* kConfig = R"({"model_type": "bitnet", "hidden_size": 2560, "num_hidden_layers": 30, "intermediate_size": 6912,
  "num_attention_heads": 20, "num_key_value_heads": 5, "rms_norm_eps": 1e-5, "vocab_size": 128256,
  "max_position_embeddings": 4096, "rope_theta": 500000.0, "tie_word_embeddings": true})";

void BM_BitnetDecodeStep(benchmark::State& state) {
  auto model = std::make_shared<parlance::BitnetModel>(parlance::BitnetConfiguration::decode(parlance::ConfigReader::parse(kConfig)));
  mlx::nn::quantize(*model, [](const std::string& path, const mlx::nn::Module&) -> std::optional<mlx::nn::QuantizationSpec> {
    if (path == "model.embed_tokens") return mlx::nn::QuantizationSpec{64, 4};
    return std::nullopt;
  });
  uint32_t seed = 0;
  auto weights = bench::randomCheckpoint(*model, [&](const std::string& key, const Array& a) {
    if (a.dtype() == mlx::uint8) return randomBytes(a.shape(), ++seed);
    if (key.ends_with("weight_scale")) return mlx::full(a.shape(), Array(0.02f), mlx::bfloat16);
    return mlx::ones(a.shape(), mlx::bfloat16);
  });
  model->update(weights, mlx::nn::Verify::kAll);
  double weightBytes = 0;
  for (const auto& [_, a] : weights) weightBytes += static_cast<double>(a.nbytes());
  // The step's jobs: each projection alone, then the tied head.
  std::vector<std::vector<Array>> products;
  for (int l = 0; l < 30; ++l)
    for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj", "mlp.gate_proj", "mlp.up_proj",
                          "mlp.down_proj"})
      products.push_back({weights.at("model.layers." + std::to_string(l) + "." + p + ".weight")});
  products.push_back({weights.at("model.embed_tokens.weight"), weights.at("model.embed_tokens.scales"),
                      weights.at("model.embed_tokens.biases")});

  parlance::KVCacheList caches = model->newCache(std::nullopt);
  for (size_t i = 0; i < caches.size(); ++i) {
    const mlx::Shape shape{1, 5, kContext, 128};
    caches[i]->update(mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(2000 + i)), mlx::bfloat16),
                      mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(3000 + i)), mlx::bfloat16));
  }
  auto rewind = [&] {
    for (auto& c : caches)
      if (c->offset() > kContext) c->trim(c->offset() - kContext);
  };
  int token = 1;
  for (int i = 0; i < 3; ++i) {
    (*model)(Array({token}, {1, 1}), &caches);
    rewind();
  }
  const Array probe = mlx::ones({int64_t{1} << 26});
  std::vector<double> steps, floors, fractions;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(bench::readAll(probe));
    auto t1 = Clock::now();
    Array logits = (*model)(Array({token}, {1, 1}), &caches);
    token = static_cast<int>(mlx::argmax(mlx::reshape(logits, {-1}), 0).item<uint32_t>());
    auto t2 = Clock::now();
    for (const auto& group : products) benchmark::DoNotOptimize(bench::readArrays(group, 64 << 10));
    auto t3 = Clock::now();
    rewind();
    state.SetIterationTime(seconds(t1, t2));
    steps.push_back(seconds(t1, t2));
    floors.push_back(seconds(t2, t3));
    fractions.push_back(weightBytes / (static_cast<double>(probe.nbytes()) / seconds(t0, t1)) / seconds(t1, t2));
  }
  state.counters["weight_GB"] = weightBytes / 1e9;
  state.counters["step_ms_median"] = bench::median(steps) * 1e3;
  state.counters["tokens_per_s"] = 1.0 / bench::median(steps);
  state.counters["read_floor_ms"] = bench::median(floors) * 1e3;
  state.counters["step_over_read_floor"] = bench::median(steps) / bench::median(floors);
  state.counters["bandwidth_fraction"] = bench::median(fractions);
  state.SetLabel("target: step_over_read_floor <= 1.5");
}

}  // namespace

BENCHMARK(BM_MemoryBandwidthLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TernaryMatVec)->Args({6912, 2560})->Args({2560, 6912})->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BitnetDecodeStep)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
