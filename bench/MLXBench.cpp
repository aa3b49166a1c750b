// Array library throughput as ratios against references measured in the same run:
//   - the memory-bandwidth limit: a STREAM-like read of 1 GiB with all cores;
//   - OpenBLAS SGEMM peak (2048 x 2048 x 2048);
//   - 4-bit affine (group 64) matrix-vector products: effective GB/s over the limit (target 0.8);
//   - a 512-token quantized product (prefill): GFLOP/s over SGEMM peak;
//   - attention decode at 4,096 tokens of context over a KV cache;
//   - dispatch overhead of a small element-wise operation (target under 0.5 us);
//   - one decode step of a synthetic 2B-class 4-bit decoder (Qwen3-like dimensions, random
//     weights) built from the library's modules, against the time its weight bytes take at the
//     bandwidth measured next to each step (bandwidth_fraction, target 0.8), and against plain
//     reads of the same bytes in the same sequence of parallel jobs (read_floor_ms), the fastest
//     any kernel could stream them here; step_over_read_floor is the median of each step over the
//     read that follows it (target 1.1).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/Random.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/nn/Layers.hpp"
#include "DecodeFloor.hpp"
#include "ProcessStatus.hpp"

namespace {

using namespace mlx;
using bench::bandwidthLimit;
using bench::Clock;
using bench::readAll;
using bench::readArrays;
using bench::sgemmPeak;
using bench::seconds;

// ---------------------------------------------------------------- references

void BM_MemoryBandwidthLimit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bandwidthLimit());
  state.counters["GB_per_s"] = bandwidthLimit() / 1e9;
}

void BM_SgemmPeak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sgemmPeak());
  state.counters["GFLOP_per_s"] = sgemmPeak() / 1e9;
}

// ---------------------------------------------------------------- quantized products

struct Packed {
  Array weight, scales, biases;
  double bytes() const { return static_cast<double>(weight.nbytes() + scales.nbytes() + biases.nbytes()); }
};

// Random codes with bfloat16 scales and biases, as a 4-bit group-64 checkpoint stores them.
Packed randomPacked(int64_t n, int64_t k, uint64_t seed) {
  Packed p;
  p.weight = random::bits({n, k / 8}, random::key(seed));
  p.scales = astype(random::uniform(Array(0.001f), Array(0.01f), {n, k / 64}, float32, random::key(seed + 1)), mlx::bfloat16);
  p.biases = astype(random::uniform(Array(-0.05f), Array(0.0f), {n, k / 64}, float32, random::key(seed + 2)), mlx::bfloat16);
  return p;
}

void BM_Q4MatVec(benchmark::State& state) {
  const int64_t n = state.range(0), k = state.range(1);
  Packed w = randomPacked(n, k, 1);
  Array x = random::normal({1, k});
  for (auto _ : state) benchmark::DoNotOptimize(quantizedMatmul(x, w.weight, w.scales, w.biases, true, 64, 4));
  state.counters["GB_per_s"] = benchmark::Counter(w.bytes() * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["weight_MB"] = w.bytes() / 1e6;
  state.counters["fraction_of_limit"] =
      benchmark::Counter(w.bytes() * static_cast<double>(state.iterations()) / bandwidthLimit(), benchmark::Counter::kIsRate);
}

// Arg 0: float32 x (three byte levels); 1: bfloat16 x, as a checkpoint's activations (two).
void BM_Q4Prefill512(benchmark::State& state) {
  const int64_t m = 512, n = 6144, k = 2048;
  Packed w = randomPacked(n, k, 7);
  Array x = random::normal({m, k}, state.range(0) == 0 ? mlx::float32 : mlx::bfloat16);
  for (auto _ : state) benchmark::DoNotOptimize(quantizedMatmul(x, w.weight, w.scales, w.biases, true, 64, 4));
  const double flops = 2.0 * m * n * k;
  state.counters["GFLOP_per_s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  state.counters["fraction_of_sgemm"] =
      benchmark::Counter(flops * static_cast<double>(state.iterations()) / sgemmPeak(), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- attention and dispatch

void BM_AttentionDecode4096(benchmark::State& state) {
  const int64_t ctx = 4096, heads = 16, kvHeads = 8, d = 128, capacity = 8192;
  Array cacheK = random::normal({1, kvHeads, capacity, d}), cacheV = random::normal({1, kvHeads, capacity, d});
  Array k = slice(cacheK, 2, 0, ctx), v = slice(cacheV, 2, 0, ctx);
  Array q = random::normal({1, heads, 1, d});
  for (auto _ : state) benchmark::DoNotOptimize(fast::scaledDotProductAttention(q, k, v, 1.0f / std::sqrt(128.0f)));
  const double bytes = 2.0 * kvHeads * ctx * d * 4;
  state.counters["fraction_of_limit"] =
      benchmark::Counter(bytes * static_cast<double>(state.iterations()) / bandwidthLimit(), benchmark::Counter::kIsRate);
}

void BM_DispatchSmallAdd(benchmark::State& state) {
  Array a = random::normal({16}), b = random::normal({16});
  for (auto _ : state) benchmark::DoNotOptimize(add(a, b));
  state.SetLabel("target: under 0.5 us per operation");
}

// ---------------------------------------------------------------- a 2B-class decoder

struct Dims {
  int64_t hidden = 2048, intermediate = 6144, layers = 28, heads = 16, kvHeads = 8, headDim = 128, vocab = 151936;
};

class Layer : public nn::Module {
 public:
  explicit Layer(const Dims& d) : dims(d) {
    const nn::QuantizationSpec q{64, 4};
    q_proj = std::make_shared<nn::QuantizedLinear>(d.hidden, d.heads * d.headDim, false, q);
    k_proj = std::make_shared<nn::QuantizedLinear>(d.hidden, d.kvHeads * d.headDim, false, q);
    v_proj = std::make_shared<nn::QuantizedLinear>(d.hidden, d.kvHeads * d.headDim, false, q);
    o_proj = std::make_shared<nn::QuantizedLinear>(d.heads * d.headDim, d.hidden, false, q);
    gate_proj = std::make_shared<nn::QuantizedLinear>(d.hidden, d.intermediate, false, q);
    up_proj = std::make_shared<nn::QuantizedLinear>(d.hidden, d.intermediate, false, q);
    down_proj = std::make_shared<nn::QuantizedLinear>(d.intermediate, d.hidden, false, q);
    q_norm = std::make_shared<nn::RMSNorm>(d.headDim, 1e-6f);
    k_norm = std::make_shared<nn::RMSNorm>(d.headDim, 1e-6f);
    input_layernorm = std::make_shared<nn::RMSNorm>(d.hidden, 1e-6f);
    post_attention_layernorm = std::make_shared<nn::RMSNorm>(d.hidden, 1e-6f);
    registerModule("self_attn.q_proj", &q_proj);
    registerModule("self_attn.k_proj", &k_proj);
    registerModule("self_attn.v_proj", &v_proj);
    registerModule("self_attn.o_proj", &o_proj);
    registerModule("mlp.gate_proj", &gate_proj);
    registerModule("mlp.up_proj", &up_proj);
    registerModule("mlp.down_proj", &down_proj);
    registerModule("q_norm", &q_norm);
    registerModule("k_norm", &k_norm);
    registerModule("input_layernorm", &input_layernorm);
    registerModule("post_attention_layernorm", &post_attention_layernorm);
  }

  // One token: x [1, 1, hidden]; keys and values go into the preallocated caches at `pos`.
  Array operator()(const Array& x, Array& cacheK, Array& cacheV, int pos) const {
    const Dims& d = dims;
    Array h = (*input_layernorm)(x);
    auto qkv = nn::applyLinears(h, {q_proj.get(), k_proj.get(), v_proj.get()});
    Array q = transpose(reshape(qkv[0], {1, 1, d.heads, d.headDim}), {0, 2, 1, 3});
    Array k = transpose(reshape(qkv[1], {1, 1, d.kvHeads, d.headDim}), {0, 2, 1, 3});
    Array v = transpose(reshape(qkv[2], {1, 1, d.kvHeads, d.headDim}), {0, 2, 1, 3});
    q = fast::rope((*q_norm)(q), static_cast<int>(d.headDim), false, 1000000.0f, 1.0f, pos);
    k = fast::rope((*k_norm)(k), static_cast<int>(d.headDim), false, 1000000.0f, 1.0f, pos);
    Array kw = slice(cacheK, 2, pos, pos + 1);
    kw.assign(k);
    Array vw = slice(cacheV, 2, pos, pos + 1);
    vw.assign(v);
    Array a = fast::scaledDotProductAttention(q, slice(cacheK, 2, 0, pos + 1), slice(cacheV, 2, 0, pos + 1),
                                              1.0f / std::sqrt(static_cast<float>(d.headDim)));
    Array o = (*o_proj)(reshape(transpose(a, {0, 2, 1, 3}), {1, 1, d.heads * d.headDim}));
    Array r = x + o;
    Array m = (*post_attention_layernorm)(r);
    auto gu = nn::applyLinears(m, {gate_proj.get(), up_proj.get()});
    Array g = silu(gu[0]) * gu[1];
    return r + (*down_proj)(g);
  }

  Dims dims;
  std::shared_ptr<nn::Linear> q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj;
  std::shared_ptr<nn::RMSNorm> q_norm, k_norm, input_layernorm, post_attention_layernorm;
};

class Decoder : public nn::Module {
 public:
  explicit Decoder(const Dims& d) : dims(d) {
    embed_tokens = std::make_shared<nn::QuantizedEmbedding>(d.vocab, d.hidden, nn::QuantizationSpec{64, 4});
    for (int i = 0; i < d.layers; ++i) layers.push_back(std::make_shared<Layer>(d));
    norm = std::make_shared<nn::RMSNorm>(d.hidden, 1e-6f);
    registerModule("embed_tokens", &embed_tokens);
    registerModules("layers", &layers);
    registerModule("norm", &norm);
  }
  Array step(int token, std::vector<Array>& ks, std::vector<Array>& vs, int pos) const {
    Array h = reshape((*embed_tokens)(Array({token}, Shape{1})), {1, 1, dims.hidden});
    h = astype(h, float32);
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, ks[i], vs[i], pos);
    return embed_tokens->asLinear((*norm)(h));  // tied output head
  }
  Dims dims;
  std::shared_ptr<nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<Layer>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
};

void BM_Decode2BClass4Bit(benchmark::State& state) {
  const Dims d;
  auto model = std::make_shared<Decoder>(d);
  // Random packed weights straight into the checkpoint shapes: no quantization pass needed.
  const nn::ParameterMap weights =
      bench::randomCheckpoint(*model, [](const std::string&, const Array& a) { return ones(a.shape(), float32); });
  double weightBytes = 0;
  for (const auto& [_, v] : weights) weightBytes += static_cast<double>(v.nbytes());
  model->update(weights, nn::Verify::kAll);
  // The weight bytes of each product of a step, in the order the step runs them.
  std::vector<std::vector<Array>> products;
  auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
    std::vector<Array> group;
    for (const char* n : names)
      for (const char* part : {".weight", ".scales", ".biases"}) group.push_back(weights.at(prefix + n + part));
    products.push_back(std::move(group));
  };
  for (int i = 0; i < d.layers; ++i) {
    const std::string layer = "layers." + std::to_string(i) + ".";
    add(layer, {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"});
    add(layer, {"self_attn.o_proj"});
    add(layer, {"mlp.gate_proj", "mlp.up_proj"});
    add(layer, {"mlp.down_proj"});
  }
  add("", {"embed_tokens"});
  const int context = 256;
  std::vector<Array> ks, vs;
  // Keys and values in the checkpoint's 16-bit type (its scales' bfloat16), as the language-model
  // runtime keeps them: attention reads half the bytes a float32 cache would hold.
  for (int i = 0; i < d.layers; ++i) {
    ks.push_back(zeros({1, d.kvHeads, 4096, d.headDim}, mlx::bfloat16));
    vs.push_back(zeros({1, d.kvHeads, 4096, d.headDim}, mlx::bfloat16));
  }
  int pos = 0;
  int token = 1;
  for (; pos < 4; ++pos) model->step(token, ks, vs, pos);  // warm caches and the pool
  pos = context;
  // Each step is paired with a streaming read of 256 MiB just before it, so that the two see the
  // same machine: on a shared machine the bandwidth left to this process moves by a factor of two
  // within seconds. bandwidth_fraction is the median over the steps of (time of the weight bytes at
  // the bandwidth just measured) / (time of the step); target 0.8.
  Array probe = ones({int64_t{1} << 26});
  std::vector<double> steps, fractions, floors, floorFractions, overFloor;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(readAll(probe));
    auto t1 = Clock::now();
    Array logits = model->step(token, ks, vs, pos);
    token = static_cast<int>(argmax(reshape(logits, {-1}), 0).item<uint32_t>());
    auto t2 = Clock::now();
    for (const auto& group : products) benchmark::DoNotOptimize(readArrays(group, 64 << 10));
    auto t3 = Clock::now();
    const double step = seconds(t1, t2), bandwidth = static_cast<double>(probe.nbytes()) / seconds(t0, t1);
    state.SetIterationTime(step);
    steps.push_back(step);
    fractions.push_back(weightBytes / bandwidth / step);
    floors.push_back(seconds(t2, t3));
    floorFractions.push_back(weightBytes / bandwidth / seconds(t2, t3));
    overFloor.push_back(step / seconds(t2, t3));
    if (++pos >= 4000) pos = context;
  }
  using bench::median;
  double mean = 0;
  for (double t : steps) mean += t / static_cast<double>(steps.size());
  // The embedding table is read once per step as the tied head, so every weight byte counts once.
  const double boundSeconds = weightBytes / bandwidthLimit();
  state.counters["weight_GB"] = weightBytes / 1e9;
  state.counters["bound_ms"] = boundSeconds * 1e3;
  state.counters["step_ms_median"] = median(steps) * 1e3;
  state.counters["tokens_per_s"] = 1.0 / mean;
  state.counters["bandwidth_fraction"] = median(fractions);
  // The same weight bytes read plainly, one parallel job per product as the step runs them: the
  // ceiling any kernel could reach on this machine, beside the step's own fraction.
  state.counters["read_floor_ms"] = median(floors) * 1e3;
  state.counters["read_floor_fraction"] = median(floorFractions);
  // Each step over the read that follows it, the median of those ratios: on a shared machine the
  // pairs see the same load where the two medians above may not. Target 1.1.
  state.counters["step_over_read_floor"] = median(overFloor);
  state.SetLabel("load average " + bench::loadAverage());
  // Against the best of the first bandwidth passes and the mean step: the strictest reading.
  state.counters["fraction_of_bound"] = boundSeconds / mean;
}

}  // namespace

BENCHMARK(BM_MemoryBandwidthLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgemmPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q4MatVec)->Args({2048, 6144})->Args({6144, 2048})->Args({151936, 2048})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Q4Prefill512)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttentionDecode4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchSmallAdd)->UseRealTime();
BENCHMARK(BM_Decode2BClass4Bit)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
