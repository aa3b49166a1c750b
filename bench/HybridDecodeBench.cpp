// One decode step of the default summary model's architecture (Qwen35, "qwen3_5") as a synthetic
// 4-bit model with random weights, against references measured in the same run.
//
// Dimensions: the 2B preset's published size class, laid out as the architecture's defaults
// and the family's larger members suggest (bench/SyntheticHybrid.hpp), with a vocabulary of
// 248,320 and the head tied to the embedding. About 1.9 billion parameters.
//
// BM_Qwen35DecodeStep: one token at 1,000 tokens of context through Qwen35Model with its caches,
//   against the plain read of its weight bytes in the jobs the step runs (read_floor_ms, as
//   MLXBench's BM_Decode2BClass4Bit measures it). Target: step_over_read_floor at most 1.5.
// BM_Qwen35LayerCost: per token at 1,000 tokens of context, one gated-delta layer's mixer
//   (projections, convolution, recurrence, gated norm) against a full-attention mixer of the
//   same width: 16 query, key and value heads of 128, as the gated-delta layer has, with the
//   family's q/k norms and partial rotation. Target: gated_delta_over_same_width_attention at
//   most 1. For reference, the model's own full-attention mixer (8 query heads of 256 with the
//   output gate, 2 key-value heads; gated_delta_over_attention), each mixer over the plain read of
//   the bytes it reads (weights, state or keys and values: *_over_floor, 1 = memory-bound), and
//   the cores alone (the recurrence over 16 heads of 128 x 128 against attention over 1,000 keys
//   of 16 heads of 128: core_ratio).
#include <benchmark/benchmark.h>

#include <cmath>

#include "DecodeStep.hpp"
#include "MLX/Fast.hpp"
#include "MLX/GatedDelta.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/Attention.hpp"
#include "Parlance/Models/Qwen35.hpp"
#include "SyntheticHybrid.hpp"

namespace {

using bench::Clock;
using bench::seconds;
using mlx::Array;

constexpr int64_t kContext = 1000;

struct Synthetic {
  bench::SyntheticHybrid hybrid{248320, /*tied=*/true};
  std::shared_ptr<parlance::Qwen35Model> model;
  parlance::KVCacheList caches;
  std::vector<std::vector<Array>> products;  // weight bytes of each job of a step, in step order
  double weightBytes = 0;

  Synthetic() {
    model = hybrid.model();
    const auto& weights = hybrid.weights();
    for (const auto& [_, a] : weights) weightBytes += static_cast<double>(a.nbytes());

    const auto& c = model->languageModel->configuration;
    caches = model->newCache(std::nullopt);
    for (size_t i = 0; i < caches.size(); ++i) {
      if (auto mamba = std::dynamic_pointer_cast<parlance::MambaCache>(caches[i])) {
        const int64_t convDim = 2 * c.linearNumKeyHeads * c.linearKeyHeadDim + c.linearNumValueHeads * c.linearValueHeadDim;
        mamba->set(0, mlx::zeros({1, c.linearConvKernelDim - 1, convDim}, mlx::bfloat16));
        mamba->set(1, mlx::random::normal({1, c.linearNumValueHeads, c.linearValueHeadDim, c.linearKeyHeadDim}, mlx::float32,
                                          mlx::random::key(1000 + i), 0, 0.1f));
      } else {
        const mlx::Shape shape{1, c.kvHeads, kContext, c.headDim};
        caches[i]->update(mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(2000 + i)), mlx::bfloat16),
                          mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(3000 + i)), mlx::bfloat16));
      }
    }

    auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
      products.push_back(bench::quantizedJob(weights, prefix, names));
    };
    for (int64_t l = 0; l < c.hiddenLayers; ++l) {
      const std::string p = "language_model.model.layers." + std::to_string(l) + ".";
      if ((l + 1) % c.fullAttentionInterval == 0) {
        add(p + "self_attn.", {"q_proj", "k_proj", "v_proj"});
        add(p + "self_attn.", {"o_proj"});
      } else {
        add(p + "linear_attn.", {"in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a"});
        add(p + "linear_attn.", {"out_proj"});
      }
      add(p + "mlp.", {"gate_proj", "up_proj"});
      add(p + "mlp.", {"down_proj"});
    }
    add("language_model.model.", {"embed_tokens"});
  }

};

Synthetic& synthetic() {
  static Synthetic s;
  return s;
}

void BM_Qwen35DecodeStep(benchmark::State& state) {
  Synthetic& s = synthetic();
  bench::decodeAgainstFloor(state, *s.model, s.caches, s.products, s.weightBytes, kContext, /*bandwidthProbe=*/true);
  state.SetLabel("target: step_over_read_floor <= 1.5");
}

// Bytes a mixer reads in one step: its weights and what its cache holds, as contiguous copies.
std::vector<Array> bytesRead(const mlx::nn::Module& mixer, const parlance::KVCache& cache) {
  std::vector<Array> out;
  for (const auto& [_, a] : mixer.flattenedParameters()) out.push_back(a);
  for (const Array& a : cache.state()) out.push_back(mlx::copy(a));
  return out;
}

// A full-attention mixer as wide as the gated-delta one, with kContext positions in its cache.
struct SameWidthAttention {
  std::shared_ptr<parlance::Attention> mixer;
  std::shared_ptr<parlance::KVCache> cache = std::make_shared<parlance::KVCacheSimple>();

  explicit SameWidthAttention(const parlance::Qwen35TextConfiguration& c) {
    const int64_t heads = c.linearNumValueHeads, width = c.linearValueHeadDim;
    parlance::AttentionSpec spec;
    spec.hiddenSize = c.hiddenSize;
    spec.heads = spec.kvHeads = heads;
    spec.headDim = width;
    spec.qkNormEps = c.rmsNormEps;
    spec.rope = parlance::RopeSpec();
    spec.rope->dims = static_cast<int>(c.partialRotaryFactor * static_cast<float>(width));
    spec.rope->base = c.ropeTheta;
    mixer = std::make_shared<parlance::Attention>(spec);
    mlx::nn::quantize(*mixer, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
    mixer->update(bench::randomCheckpoint(*mixer, [](const std::string&, const Array& a) { return mlx::ones(a.shape(), mlx::bfloat16); }),
                  mlx::nn::Verify::kAll);
    const mlx::Shape shape{1, heads, kContext, width};
    cache->update(mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(4000)), mlx::bfloat16),
                  mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(4001)), mlx::bfloat16));
  }
};

void BM_Qwen35LayerCost(benchmark::State& state) {
  Synthetic& s = synthetic();
  const auto& layers = s.model->languageModel->model->layers;
  const auto& c = s.model->languageModel->configuration;
  const size_t linear = 0, full = static_cast<size_t>(c.fullAttentionInterval - 1);
  SameWidthAttention wide(c);
  const Array x = mlx::astype(mlx::random::normal({1, 1, c.hiddenSize}, mlx::float32, mlx::random::key(9)), mlx::bfloat16);
  parlance::LayerMasks none;
  const auto gdBytes = bytesRead(*layers[linear]->mixer, *s.caches[linear]);
  const auto attentionBytes = bytesRead(*layers[full]->mixer, *s.caches[full]);
  const auto wideBytes = bytesRead(*wide.mixer, *wide.cache);

  // The cores alone: the recurrence over all value heads, and attention of the same width
  // (Hv heads of Dk) over kContext keys.
  const int64_t hv = c.linearNumValueHeads, dk = c.linearKeyHeadDim, dv = c.linearValueHeadDim;
  const Array q = mlx::random::normal({1, 1, c.linearNumKeyHeads, dk}), k = mlx::random::normal({1, 1, c.linearNumKeyHeads, dk});
  const Array v = mlx::random::normal({1, 1, hv, dv}), g = mlx::full({1, 1, hv}, Array(0.9f)), beta = mlx::full({1, 1, hv}, Array(0.5f));
  Array recurrent = mlx::random::normal({1, hv, dv, dk});
  const Array aq = mlx::astype(mlx::random::normal({1, hv, 1, dk}), mlx::bfloat16);
  const Array ak = mlx::astype(mlx::random::normal({1, hv, kContext, dk}), mlx::bfloat16);
  const Array av = mlx::astype(mlx::random::normal({1, hv, kContext, dv}), mlx::bfloat16);

  std::vector<double> gd, attention, same, gdFloor, attentionFloor, sameFloor, gdCore, attentionCore;
  auto timed = [](std::vector<double>& into, const auto& work) {
    auto t0 = Clock::now();
    work();
    into.push_back(seconds(t0, Clock::now()));
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    timed(gd, [&] { benchmark::DoNotOptimize((*layers[linear]->mixer)(x, none, s.caches[linear])); });
    timed(attention, [&] { benchmark::DoNotOptimize((*layers[full]->mixer)(x, none, s.caches[full])); });
    timed(same, [&] { benchmark::DoNotOptimize((*wide.mixer)(x, none, wide.cache)); });
    state.SetIterationTime(seconds(t0, Clock::now()));
    timed(gdFloor, [&] { benchmark::DoNotOptimize(bench::readArrays(gdBytes, 64 << 10)); });
    timed(attentionFloor, [&] { benchmark::DoNotOptimize(bench::readArrays(attentionBytes, 64 << 10)); });
    timed(sameFloor, [&] { benchmark::DoNotOptimize(bench::readArrays(wideBytes, 64 << 10)); });
    timed(gdCore, [&] { recurrent = mlx::fast::gatedDelta(q, k, v, g, beta, recurrent).second; });
    timed(attentionCore, [&] {
      benchmark::DoNotOptimize(mlx::fast::scaledDotProductAttention(aq, ak, av, 1.0f / std::sqrt(static_cast<float>(dk))));
    });
    bench::rewindCaches(s.caches, kContext);
    wide.cache->trim(wide.cache->offset() - kContext);
  }
  using bench::median;
  state.counters["gated_delta_us"] = median(gd) * 1e6;
  state.counters["same_width_attention_us"] = median(same) * 1e6;
  state.counters["gated_delta_over_same_width_attention"] = median(gd) / median(same);
  state.counters["attention_us"] = median(attention) * 1e6;
  state.counters["gated_delta_over_attention"] = median(gd) / median(attention);
  state.counters["gated_delta_over_floor"] = median(gd) / median(gdFloor);
  state.counters["same_width_attention_over_floor"] = median(same) / median(sameFloor);
  state.counters["attention_over_floor"] = median(attention) / median(attentionFloor);
  state.counters["core_gated_delta_us"] = median(gdCore) * 1e6;
  state.counters["core_attention_us"] = median(attentionCore) * 1e6;
  state.counters["core_ratio"] = median(gdCore) / median(attentionCore);
  state.SetLabel("target: gated_delta_over_same_width_attention <= 1");
}

}  // namespace

BENCHMARK(BM_Qwen35DecodeStep)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Qwen35LayerCost)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
