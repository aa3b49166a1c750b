// Decode and prefill of an OlmoE-class mixture-of-experts decoder (OlmoE, "olmoe") as a synthetic
// 4-bit model with random weights, against references measured in the same run.
//
// Dimensions: the 1B-active, 7B-total size class: hidden 2048, 16 layers, 16 heads of 128 (no
// grouping), q/k norms over the whole projections, 64 experts of width 1024 per layer of which 8 are chosen
// per token, vocabulary 50,304 with an own head. About 6.9 billion parameters, 1.3 billion active
// per token; every linear layer, the router and the embedding 4-bit affine, group 64, bfloat16
// scales and biases.
//
// BM_OlmoEDecodeStep: one token at 1,000 tokens of context through OlmoEModel with its caches,
//   against the plain read of the bytes the step reads, in the jobs it runs them in
//   (read_floor_ms): per layer q|k|v, o, the router, the chosen experts' gate|up and down (8
//   experts' slices), the layer's cached keys and values, then the head. Target:
//   step_over_read_floor at most 1.5 (1 would be a step that costs no more than reading its bytes
//   once).
// BM_OlmoEPrefill512: 512 tokens from an empty cache (the logits of the last one), as GFLOP/s of
//   the products it runs (projections, the routed experts of every token, the router, causal
//   attention scores and sums, the head once) against OpenBLAS's SGEMM peak in the same run
//   (gflops_over_sgemm_peak).

#include <benchmark/benchmark.h>

#include "DecodeFloor.hpp"
#include "DecodeStep.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Models/OlmoE.hpp"

namespace {

using bench::Clock;
using bench::seconds;
using mlx::Array;

constexpr int64_t kContext = 1000, kPrefill = 512;

const char* kConfig = R"({"model_type": "olmoe", "hidden_size": 2048, "num_hidden_layers": 16, "intermediate_size": 1024,
  "num_attention_heads": 16, "num_key_value_heads": 16, "rms_norm_eps": 1e-5, "vocab_size": 50304, "num_experts": 64,
  "num_experts_per_tok": 8, "tie_word_embeddings": false, "rope_theta": 10000.0})";

struct Synthetic {
  std::shared_ptr<parlance::OlmoEModel> model;
  parlance::KVCacheList caches;
  std::vector<std::vector<Array>> products;  // bytes of each job of a decode step, in step order
  double weightBytes = 0, stepBytes = 0;

  Synthetic() {
    model = std::make_shared<parlance::OlmoEModel>(parlance::OlmoEConfiguration::decode(parlance::ConfigReader::parse(kConfig)));
    mlx::nn::quantize(*model, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
    auto weights =
        bench::randomCheckpoint(*model, [](const std::string&, const Array& a) { return mlx::ones(a.shape(), mlx::bfloat16); });
    model->update(weights, mlx::nn::Verify::kAll);
    for (const auto& [_, a] : weights) weightBytes += static_cast<double>(a.nbytes());

    const auto& c = model->configuration;
    caches = model->newCache(std::nullopt);
    auto add = [&](std::vector<Array> group) {
      for (const Array& a : group) stepBytes += static_cast<double>(a.nbytes());
      products.push_back(std::move(group));
    };
    // A step reads k experts' slices of the stacked projections; any k of them are as many bytes.
    auto chosen = [&](const std::string& prefix, std::initializer_list<const char*> names) {
      std::vector<Array> job = bench::quantizedJob(weights, prefix, names);
      for (Array& a : job) a = mlx::contiguous(mlx::slice(a, 0, 0, c.numExpertsPerToken));
      return job;
    };
    for (int64_t l = 0; l < c.hiddenLayers; ++l) {
      const std::string p = "model.layers." + std::to_string(l) + ".";
      const mlx::Shape shape{1, c.kvHeads, kContext, c.headDim()};
      Array keys = mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(2000 + l)), mlx::bfloat16);
      Array values = mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(3000 + l)), mlx::bfloat16);
      caches[static_cast<size_t>(l)]->update(keys, values);
      add(bench::quantizedJob(weights, p + "self_attn.", {"q_proj", "k_proj", "v_proj"}));
      add({keys, values});
      add(bench::quantizedJob(weights, p + "self_attn.", {"o_proj"}));
      add(bench::quantizedJob(weights, p + "mlp.", {"gate"}));
      add(chosen(p + "mlp.switch_mlp.", {"gate_proj", "up_proj"}));
      add(chosen(p + "mlp.switch_mlp.", {"down_proj"}));
    }
    add(bench::quantizedJob(weights, "", {"lm_head"}));
  }


  // Multiply-adds (counted twice) of a prefill of T tokens from an empty cache.
  double prefillFlops(int64_t T) const {
    const auto& c = model->configuration;
    const double h = static_cast<double>(c.hiddenSize), d = static_cast<double>(c.headDim());
    const double n = static_cast<double>(c.attentionHeads), m = static_cast<double>(c.kvHeads);
    const double perToken = h * (n * d + 2 * m * d) + n * d * h + h * static_cast<double>(c.numExperts) +
                            3.0 * h * static_cast<double>(c.intermediateSize) * static_cast<double>(c.numExpertsPerToken);
    const double pairs = static_cast<double>(T) * static_cast<double>(T + 1) / 2.0;  // causal query-key pairs
    const double attention = 2.0 * n * d * pairs;
    return 2.0 * (static_cast<double>(c.hiddenLayers) * (static_cast<double>(T) * perToken + attention) +
                  h * static_cast<double>(c.vocabularySize));
  }
};

Synthetic& synthetic() {
  static Synthetic s;
  return s;
}

void BM_OlmoEDecodeStep(benchmark::State& state) {
  Synthetic& s = synthetic();
  bench::rewindCaches(s.caches, kContext);
  bench::decodeAgainstFloor(state, *s.model, s.caches, s.products, s.weightBytes, kContext);
  state.counters["step_read_GB"] = s.stepBytes / 1e9;
}

void BM_OlmoEPrefill512(benchmark::State& state) {
  Synthetic& s = synthetic();
  std::vector<int> ids(kPrefill);
  for (int64_t i = 0; i < kPrefill; ++i) ids[static_cast<size_t>(i)] = static_cast<int>((i * 7919) % 50304);
  const Array tokens = Array::fromVector(ids, {1, kPrefill});
  std::vector<double> times;
  for (auto _ : state) {
    bench::rewindCaches(s.caches, 0);
    auto t1 = Clock::now();
    Array hidden = (*s.model->model)(tokens, &s.caches);
    Array logits = s.model->logits(mlx::slice(hidden, 1, kPrefill - 1, kPrefill));
    benchmark::DoNotOptimize(mlx::argmax(mlx::reshape(logits, {-1}), 0).item<uint32_t>());
    auto t2 = Clock::now();
    state.SetIterationTime(seconds(t1, t2));
    times.push_back(seconds(t1, t2));
  }
  const double gflops = s.prefillFlops(kPrefill) / bench::median(times) / 1e9;
  state.counters["prefill_ms_median"] = bench::median(times) * 1e3;
  state.counters["tokens_per_s"] = static_cast<double>(kPrefill) / bench::median(times);
  state.counters["gflops"] = gflops;
  state.counters["sgemm_peak_gflops"] = bench::sgemmPeak() / 1e9;
  state.counters["gflops_over_sgemm_peak"] = gflops * 1e9 / bench::sgemmPeak();
  bench::rewindCaches(s.caches, 0);
}

}  // namespace

BENCHMARK(BM_OlmoEDecodeStep)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_OlmoEPrefill512)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

BENCHMARK_MAIN();
