// Graphs at the published dimensions, built by a generator script with random weights once into
// build/bench-models, inside the bundle the published-source table lays out for them (the row's
// generated descriptor), for the benchmarks that measure published exports.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/ChunkMerge.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "ProcessStatus.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace bench {

inline int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// build/bench-models/<folder>/<bundle of modelId's row>/<its graph>, the graph made by
// `/usr/bin/python3 bench/<script> <arguments before the path...> <graph path> <arguments after...>`
// into build/bench-models/<folder>/ when missing and linked into the bundle, so that bundles of one
// graph share it; `adjust` may change the descriptor (shapes of a shrunken graph). Empty when the
// script fails or the table has no such bundle.
inline std::filesystem::path publishedBundle(const std::string& folder, const std::string& modelId,
                                             const std::string& bundleName, const std::string& script,
                                             const std::vector<std::string>& before,
                                             const std::vector<std::string>& after,
                                             const std::function<void(nlohmann::json&)>& adjust = {}) {
  const auto source = platform::modelhub::publishedSource(modelId);
  if (!source) return {};
  for (const auto& b : source->bundles) {
    const auto& files = source->bundleFiles(b);
    if (b.name != bundleName || files.empty()) continue;
    const std::string graphName = files.front().substr(files.front().rfind('/') + 1);
    const std::filesystem::path shared = testsupport::binaryDir() / "bench-models" / folder / graphName;
    const std::filesystem::path bundle = shared.parent_path() / bundleName;
    const std::filesystem::path graph = bundle / graphName;
    if (!std::filesystem::exists(graph)) {
      std::filesystem::create_directories(bundle);
      if (!std::filesystem::exists(shared)) {
        std::vector<std::string> argv = {testsupport::kPython, (testsupport::sourceDir() / "bench" / script).string()};
        argv.insert(argv.end(), before.begin(), before.end());
        argv.push_back(shared.string());
        argv.insert(argv.end(), after.begin(), after.end());
        if (testsupport::runTool(argv) != 0) return {};
      }
      std::error_code error;
      std::filesystem::create_hard_link(shared, graph, error);
      if (error) std::filesystem::copy_file(shared, graph, error);
      if (error) return {};
    }
    auto descriptor = nlohmann::json::parse(platform::modelhub::generatedDescriptor(b, graphName));
    if (adjust) adjust(descriptor);
    std::ofstream(bundle / "coremldata.bin") << descriptor.dump(2);
    return bundle;
  }
  return {};
}

// A bundle loaded for a measurement, and what its load took and found resident before it.
struct LoadedBundle {
  platform::nn::Model model;
  double loadSeconds = 0;
  double residentBeforeMB = 0;  // after the peak was reset, before the load
};

// Resets the peak resident memory (VmHWM), then loads `bundle` with `threads` threads.
inline LoadedBundle loadForMeasurement(const std::filesystem::path& bundle, int threads,
                                       platform::nn::ComputeUnits units = platform::nn::ComputeUnits::cpuOnly) {
  resetPeakResident();
  const double before = statusMB("VmRSS");
  platform::nn::ModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.intraOpThreads = threads;
  const auto start = std::chrono::steady_clock::now();
  platform::nn::Model model = platform::nn::Model::load(bundle, configuration);
  return {std::move(model), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), before};
}

// The windows the recognizer cuts `seconds` of audio into, each padded to 15 s (1501 mel frames).
inline int64_t recognizerWindows(double seconds) {
  const auto geometry = corvane::ChunkGeometry::make(16000, 2.0, 1280);
  const auto total = static_cast<int64_t>(seconds * 16000);
  int64_t count = 0;
  for (int64_t k = 0;; ++k) {
    ++count;
    if (geometry.chunk(k, total).isLast) break;
  }
  return count;
}

}  // namespace bench
