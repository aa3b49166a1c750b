#pragma once
// The decode-step measurement the language-model benches share: single-token steps of a model with
// its caches held at a fixed context, each followed by a plain read of the bytes the step's jobs
// read, in step order (the same-run read floor).

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "DecodeFloor.hpp"
#include "ParlanceCommon/LanguageModel.hpp"

namespace bench {

// One job's weight bytes: "<prefix><name>.{weight,scales,biases}" for each 4-bit projection named.
inline std::vector<mlx::Array> quantizedJob(const mlx::nn::ParameterMap& weights, const std::string& prefix,
                                            std::initializer_list<const char*> names) {
  std::vector<mlx::Array> job;
  for (const char* n : names)
    for (const char* part : {".weight", ".scales", ".biases"}) job.push_back(weights.at(prefix + n + part));
  return job;
}

// Attention caches back to `context` positions after a step added one.
inline void rewindCaches(parlance::KVCacheList& caches, int64_t context) {
  for (auto& cache : caches)
    if (cache->offset() > context) cache->trim(cache->offset() - context);
}

// Times greedy single-token steps (argmax included) against the read floor of `jobs` and reports
// the step, the floor and their ratio; with `bandwidthProbe`, also the step's fraction of the
// bandwidth a plain read of a large buffer reaches just before it.
inline void decodeAgainstFloor(benchmark::State& state, parlance::LanguageModel& model, parlance::KVCacheList& caches,
                               const std::vector<std::vector<mlx::Array>>& jobs, double weightBytes, int64_t context,
                               bool bandwidthProbe = false) {
  using mlx::Array;
  int token = 1;
  for (int i = 0; i < 3; ++i) {  // warm caches and the pool
    model(Array({token}, {1, 1}), &caches);
    rewindCaches(caches, context);
  }
  const Array probe = bandwidthProbe ? mlx::ones({int64_t{1} << 26}) : Array(0.0f);
  std::vector<double> steps, floors, fractions;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (bandwidthProbe) benchmark::DoNotOptimize(readAll(probe));
    auto t1 = Clock::now();
    Array logits = model(Array({token}, {1, 1}), &caches);
    token = static_cast<int>(mlx::argmax(mlx::reshape(logits, {-1}), 0).item<uint32_t>());
    auto t2 = Clock::now();
    for (const auto& job : jobs) benchmark::DoNotOptimize(readArrays(job, 64 << 10));
    auto t3 = Clock::now();
    rewindCaches(caches, context);
    state.SetIterationTime(seconds(t1, t2));
    steps.push_back(seconds(t1, t2));
    floors.push_back(seconds(t2, t3));
    if (bandwidthProbe)
      fractions.push_back(weightBytes / (static_cast<double>(probe.nbytes()) / seconds(t0, t1)) / seconds(t1, t2));
  }
  state.counters["weight_GB"] = weightBytes / 1e9;
  state.counters["step_ms_median"] = median(steps) * 1e3;
  state.counters["tokens_per_s"] = 1.0 / median(steps);
  state.counters["read_floor_ms"] = median(floors) * 1e3;
  state.counters["step_over_read_floor"] = median(steps) / median(floors);
  if (bandwidthProbe) state.counters["bandwidth_fraction"] = median(fractions);
}

}  // namespace bench
