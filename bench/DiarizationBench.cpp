// Offline diarization costs: centroid linkage of 1,000 to 10,000 embeddings against
// python3-fastcluster's time for the same linkage measured in the same run as the reference,
// clustering (centroid linkage + VBx) of 3,000 embeddings, and
// one hour of two-voice speech through the fixture models (build/fixtures, made by the
// build_onnx_fixtures test step) with the time of every stage.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"
#include "ProcessStatus.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

struct Problem {
  std::vector<std::vector<double>> embeddings, rho;
};

// 3,000 embeddings around 8 speakers, and their 128-value projections.
const Problem& problem() {
  static const Problem p = [] {
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss;
    std::vector<std::vector<double>> speakers(8, std::vector<double>(256));
    for (auto& s : speakers)
      for (double& v : s) v = gauss(rng);
    std::vector<std::vector<double>> projection(256, std::vector<double>(128));
    for (auto& row : projection)
      for (double& v : row) v = gauss(rng) / 16.0;
    Problem out;
    for (int i = 0; i < 3000; ++i) {
      std::vector<double> e = speakers[i % 8];
      double norm = 0;
      for (double& v : e) {
        v += 0.6 * gauss(rng);
        norm += v * v;
      }
      for (double& v : e) v /= std::sqrt(norm);
      std::vector<double> r(128, 0.0);
      for (int d = 0; d < 256; ++d)
        for (int k = 0; k < 128; ++k) r[k] += e[d] * projection[d][k] * 10;
      out.embeddings.push_back(std::move(e));
      out.rho.push_back(std::move(r));
    }
    return out;
  }();
  return p;
}

// Seconds python3-fastcluster takes for linkage(X, method='centroid') on the same rows.
double fastclusterSeconds(const std::vector<double>& flat, size_t n, size_t d) {
  testsupport::ScratchDir dir("linkage-bench");
  const fs::path x = dir / "x.bin", script = dir / "time.py";
  std::ofstream(x, std::ios::binary).write(reinterpret_cast<const char*>(flat.data()),
                                           static_cast<std::streamsize>(flat.size() * sizeof(double)));
  std::ofstream(script) << "import sys, time, numpy as np, fastcluster\n"
                           "x = np.fromfile(sys.argv[1], dtype='<f8').reshape(int(sys.argv[2]), int(sys.argv[3]))\n"
                           "best = min((lambda t: (fastcluster.linkage(x, method='centroid'), time.perf_counter() - t)[1])"
                           "(time.perf_counter()) for _ in range(3))\n"
                           "print(best)\n";
  std::string out;
  if (testsupport::runToolCapture({testsupport::kPython, script.string(), x.string(), std::to_string(n),
                                   std::to_string(d)}, out) != 0)
    return NAN;
  return std::stod(out);
}

// n unit rows of 256 values scattered around 8 speakers, as embeddings are.
std::vector<double> linkageRows(size_t n) {
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss;
  std::vector<double> speakers(8 * 256);
  for (double& v : speakers) v = gauss(rng);
  std::vector<double> rows(n * 256);
  for (size_t i = 0; i < n; ++i) {
    double norm = 0;
    for (size_t d = 0; d < 256; ++d) {
      double& v = rows[i * 256 + d];
      v = speakers[(i % 8) * 256 + d] + 0.6 * gauss(rng);
      norm += v * v;
    }
    for (size_t d = 0; d < 256; ++d) rows[i * 256 + d] /= std::sqrt(norm);
  }
  return rows;
}

using bench::statusMB;

// Our linkage against python3-fastcluster's on the same rows, best of three on both sides in the
// same run; ours_over_fastcluster below 1 means ours is faster. peak_growth_MB is what the linkage
// added to the resident size at its peak (the input rows aside), which stays linear in the count.
void BM_CentroidLinkage(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const size_t d = 256;
  const std::vector<double> rows = linkageRows(n);
  std::vector<double> out((n - 1) * 4, 0.0);
  double best = INFINITY;
  double growth = NAN;
  for (auto _ : state) {
    // The peak ("VmHWM") starts again from what is resident now, where the system allows it.
    const bool reset = bench::resetPeakResident();
    const double before = statusMB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    if (fastcluster_compute_centroid_linkage(rows.data(), n, d, out.data(), out.size()) != 0)
      state.SkipWithError("linkage failed");
    benchmark::DoNotOptimize(out.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The first run counts: later ones may reuse memory the allocator kept from it.
    if (reset && std::isnan(growth)) growth = statusMB("VmHWM") - before;
  }
  state.counters["peak_growth_MB"] = growth;
  const double reference = fastclusterSeconds(rows, n, d);
  state.counters["fastcluster_s"] = reference;
  state.counters["ours_s"] = best;
  state.counters["ours_over_fastcluster"] = best / reference;
}
BENCHMARK(BM_CentroidLinkage)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ClusteringAhcAndVBx3000(benchmark::State& state) {
  const auto& p = problem();
  OfflineDiarizerConfig config;
  const VBxClustering vbx(config, std::vector<double>(128, 1.0));
  size_t clusters = 0;
  for (auto _ : state) {
    const auto labels = AHCClustering{}.cluster(p.embeddings, config.clustering.threshold);
    const auto refined = vbx.refine(p.rho, labels);
    clusters = static_cast<size_t>(refined.numClusters);
    benchmark::DoNotOptimize(refined);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_ClusteringAhcAndVBx3000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// About an hour of a low and a high espeak-ng voice taking turns.
std::vector<float> oneHour() {
  testsupport::ScratchDir dir("diarization-bench");
  std::vector<float> turns;
  const std::pair<const char*, const char*> voices[] = {{"en+m3", "5"}, {"en+f4", "95"}};
  for (const auto& [voice, pitch] : voices) {
    const fs::path raw = dir / "say.wav", wav = dir / "say16.wav";
    testsupport::runTool({"espeak-ng", "-v", voice, "-p", pitch, "-w", raw.string(),
                          "the quick brown fox jumps over the lazy dog near the river bank"});
    testsupport::runTool({"sox", "-v", "0.8", raw.string(), "-r", "16000", wav.string()});
    const auto speech = testsupport::readWav16(wav).mono();
    turns.insert(turns.end(), speech.begin(), speech.end());
    turns.insert(turns.end(), 16000, 0.0f);
  }
  std::vector<float> audio;
  audio.reserve(3600 * 16000 + turns.size());
  while (audio.size() < 3600u * 16000u) audio.insert(audio.end(), turns.begin(), turns.end());
  return audio;
}

void BM_DiarizationOneHour(benchmark::State& state) {
  OfflineDiarizerManager manager;
  manager.initialize(OfflineDiarizerModels::load(testsupport::fixturesDir() / "diarizer"));
  const std::vector<float> audio = oneHour();
  const double seconds = static_cast<double>(audio.size()) / 16000.0;
  PipelineTimings timings(0, 0, 0, 0, 0, 0);
  size_t segments = 0, speakers = 0;
  for (auto _ : state) {
    const DiarizationResult result = manager.process(audio);
    timings = *result.timings;
    segments = result.segments.size();
    speakers = result.speakerDatabase->size();
  }
  state.counters["audio_s"] = seconds;
  state.counters["segmentation_s"] = timings.segmentationSeconds();
  state.counters["embedding_s"] = timings.embeddingExtractionSeconds();
  state.counters["clustering_s"] = timings.speakerClusteringSeconds();
  state.counters["post_s"] = timings.postProcessingSeconds();
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["audio_s_per_s"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiarizationOneHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
