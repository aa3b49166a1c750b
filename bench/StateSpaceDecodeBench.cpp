// One decode step of a NemotronH-class hybrid ("nemotron_h") as a synthetic 4-bit model with random
// weights, against references measured in the same run.
//
// Dimensions (no real configuration file can be had here): hidden 2048, 28 layers in the pattern
// "M-M-M*-" four times (12 Mamba2 mixers of 64 heads x 64 with 8 groups of 128 state columns and
// a 4-tap convolution, 12 squared-ReLU MLPs of 8192, 4 attention layers of 16 heads x 128 with
// 2 kv heads), vocabulary 131,072 with the head tied to the embedding. About 1.07 billion
// parameters; every linear layer and the embedding 4-bit affine, group 64, bfloat16 scales.
//
// BM_NemotronHDecodeStep: one token at 1,000 tokens of context through NemotronHModel with its
//   caches, against the plain read of its weight bytes in the jobs the step runs (read_floor_ms).
//   Target: step_over_read_floor at most 1.5.
// BM_NemotronHLayerCost: per token, one Mamba2 mixer (projections, convolution, step kernel,
//   grouped gated norm) against one attention mixer of the model at 1,000 tokens of context, and
//   the cores alone: the step kernel over 64 heads of 64 x 128 against attention of the same
//   width (16 heads of 128) over 1,000 keys.

#include <benchmark/benchmark.h>

#include <cmath>

#include "DecodeStep.hpp"
#include "MLX/Fast.hpp"
#include "MLX/SSM.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/Blocks/ConfigReader.hpp"
#include "Parlance/Models/NemotronH.hpp"

namespace {

using bench::Clock;
using bench::seconds;
using mlx::Array;

constexpr int64_t kContext = 1000;

const char* kConfig = R"({"model_type": "nemotron_h", "vocab_size": 131072, "hidden_size": 2048, "num_hidden_layers": 28,
  "num_attention_heads": 16, "num_key_value_heads": 2, "head_dim": 128, "mamba_num_heads": 64, "mamba_head_dim": 64,
  "ssm_state_size": 128, "conv_kernel": 4, "n_groups": 8, "intermediate_size": 8192, "moe_intermediate_size": 1,
  "moe_shared_expert_intermediate_size": 1, "n_routed_experts": 1, "num_experts_per_tok": 1, "tie_word_embeddings": true,
  "hybrid_override_pattern": "M-M-M*-M-M-M*-M-M-M*-M-M-M*-"})";

struct Synthetic {
  std::shared_ptr<parlance::NemotronHModel> model;
  parlance::KVCacheList caches;
  std::vector<std::vector<Array>> products;  // weight bytes of each job of a step, in step order
  double weightBytes = 0;
  size_t firstMamba = 0, firstAttention = 0;  // layer indices
  size_t mambaCache = 0, attentionCache = 0;  // their cache indices

  Synthetic() {
    model = std::make_shared<parlance::NemotronHModel>(
        parlance::NemotronHConfiguration::decode(parlance::ConfigReader::parse(kConfig)));
    mlx::nn::quantize(*model, [](const std::string&, const mlx::nn::Module&) { return mlx::nn::QuantizationSpec{64, 4}; });
    auto weights = bench::randomCheckpoint(*model, [](const std::string& key, const Array& a) {
      if (key.ends_with("A_log")) return mlx::full(a.shape(), mlx::Array(std::log(4.0f)), mlx::float32);
      if (key.ends_with("dt_bias")) return mlx::zeros(a.shape(), mlx::float32);
      if (key.ends_with("conv1d.weight"))
        return mlx::astype(mlx::random::normal(a.shape(), mlx::float32, mlx::random::key(3), 0, 0.2f), mlx::bfloat16);
      return mlx::ones(a.shape(), mlx::bfloat16);
    });
    model->update(weights, mlx::nn::Verify::kAll);
    for (const auto& [_, a] : weights) weightBytes += static_cast<double>(a.nbytes());

    const auto& c = model->configuration;
    const auto mamba = c.mamba();
    caches = model->newCache(std::nullopt);
    for (size_t i = 0; i < caches.size(); ++i) {
      if (auto state = std::dynamic_pointer_cast<parlance::MambaCache>(caches[i])) {
        state->set(0, mlx::zeros({1, mamba.convKernel - 1, mamba.convDim()}, mlx::bfloat16));
        state->set(1, mlx::random::normal({1, mamba.heads, mamba.headDim, mamba.stateSize}, mlx::float32,
                                          mlx::random::key(1000 + i), 0, 0.1f));
      } else {
        const mlx::Shape shape{1, c.numKeyValueHeads, kContext, c.attentionHeadDim()};
        caches[i]->update(mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(2000 + i)), mlx::bfloat16),
                          mlx::astype(mlx::random::normal(shape, mlx::float32, mlx::random::key(3000 + i)), mlx::bfloat16));
      }
    }

    auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
      products.push_back(bench::quantizedJob(weights, prefix, names));
    };
    size_t cacheIndex = 0;
    bool seenMamba = false, seenAttention = false;
    for (size_t l = 0; l < c.hybridOverridePattern.size(); ++l) {
      const std::string p = "backbone.layers." + std::to_string(l) + ".mixer.";
      switch (c.hybridOverridePattern[l]) {
        case 'M':
          add(p, {"in_proj"});
          add(p, {"out_proj"});
          if (!seenMamba) firstMamba = l, mambaCache = cacheIndex, seenMamba = true;
          ++cacheIndex;
          break;
        case '*':
          add(p, {"q_proj", "k_proj", "v_proj"});
          add(p, {"o_proj"});
          if (!seenAttention) firstAttention = l, attentionCache = cacheIndex, seenAttention = true;
          ++cacheIndex;
          break;
        default:
          add(p, {"up_proj"});
          add(p, {"down_proj"});
      }
    }
    add("backbone.", {"embeddings"});
  }

};

Synthetic& synthetic() {
  static Synthetic s;
  return s;
}

void BM_NemotronHDecodeStep(benchmark::State& state) {
  Synthetic& s = synthetic();
  bench::decodeAgainstFloor(state, *s.model, s.caches, s.products, s.weightBytes, kContext);
  state.SetLabel("target: step_over_read_floor <= 1.5");
}

void BM_NemotronHLayerCost(benchmark::State& state) {
  Synthetic& s = synthetic();
  const auto& layers = s.model->backbone->layers;
  const auto& c = s.model->configuration;
  auto mixer = [&](size_t l) { return std::dynamic_pointer_cast<parlance::TokenMixer>(layers[l]->mixer); };
  const auto mambaMixer = mixer(s.firstMamba), attentionMixer = mixer(s.firstAttention);
  const Array x = mlx::astype(mlx::random::normal({1, 1, c.hiddenSize}, mlx::float32, mlx::random::key(9)), mlx::bfloat16);
  parlance::LayerMasks none;

  const auto m = c.mamba();
  const Array hx = mlx::random::normal({1, 1, m.heads, m.headDim}), aLog = mlx::zeros({m.heads}), D = mlx::ones({m.heads});
  const Array B = mlx::random::normal({1, 1, m.groups, m.stateSize}), C = mlx::random::normal({1, 1, m.groups, m.stateSize});
  const Array dt = mlx::full({1, 1, m.heads}, Array(0.1f));
  Array ssmState = mlx::random::normal({1, m.heads, m.headDim, m.stateSize});
  const int64_t heads = c.numAttentionHeads, d = c.attentionHeadDim();
  const Array aq = mlx::astype(mlx::random::normal({1, heads, 1, d}), mlx::bfloat16);
  const Array ak = mlx::astype(mlx::random::normal({1, heads, kContext, d}), mlx::bfloat16);
  const Array av = mlx::astype(mlx::random::normal({1, heads, kContext, d}), mlx::bfloat16);

  std::vector<double> mamba, attention, mambaCore, attentionCore;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize((*mambaMixer)(x, none, s.caches[s.mambaCache]));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize((*attentionMixer)(x, none, s.caches[s.attentionCache]));
    auto t2 = Clock::now();
    ssmState = mlx::fast::ssmStep(hx, aLog, B, C, D, dt, ssmState).second;
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(mlx::fast::scaledDotProductAttention(aq, ak, av, 1.0f / std::sqrt(static_cast<float>(d))));
    auto t4 = Clock::now();
    bench::rewindCaches(s.caches, kContext);
    state.SetIterationTime(seconds(t0, t2));
    mamba.push_back(seconds(t0, t1));
    attention.push_back(seconds(t1, t2));
    mambaCore.push_back(seconds(t2, t3));
    attentionCore.push_back(seconds(t3, t4));
  }
  state.counters["mamba_us"] = bench::median(mamba) * 1e6;
  state.counters["attention_us"] = bench::median(attention) * 1e6;
  state.counters["mamba_over_attention"] = bench::median(mamba) / bench::median(attention);
  state.counters["core_ssm_step_us"] = bench::median(mambaCore) * 1e6;
  state.counters["core_attention_us"] = bench::median(attentionCore) * 1e6;
  state.counters["core_ratio"] = bench::median(mambaCore) / bench::median(attentionCore);
}

}  // namespace

BENCHMARK(BM_NemotronHDecodeStep)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_NemotronHLayerCost)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
