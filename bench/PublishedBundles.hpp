// Bundles laid out as a published row lays them out, around graphs at the published dimensions
// with random weights that bench/published_encoder_graph.py builds into build/bench-models once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CorvaneAudio/ASR/ChunkMerge.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace bench {

inline int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// <folder>/<bundle> with the row's generated descriptor for `graphFile`, built by the script with
// `scriptArguments` when the graph is missing (an empty graphFile: an adapter bundle without one).
// Empty when the row or the graph cannot be had.
inline std::filesystem::path publishedBundle(const std::filesystem::path& folder, const std::string& modelId,
                                             const std::string& bundleName, const std::string& graphFile,
                                             const std::vector<std::string>& scriptArguments) {
  namespace fs = std::filesystem;
  const fs::path bundle = folder / bundleName;
  fs::create_directories(bundle);
  if (!graphFile.empty() && !fs::exists(bundle / graphFile)) {
    std::vector<std::string> argv = {testsupport::kPython,
                                     (testsupport::sourceDir() / "bench/published_encoder_graph.py").string(),
                                     (bundle / graphFile).string()};
    argv.insert(argv.end(), scriptArguments.begin(), scriptArguments.end());
    if (testsupport::runTool(argv) != 0) return {};
  }
  const auto source = platform::modelhub::publishedSource(modelId);
  if (!source) return {};
  for (const auto& b : source->bundles) {
    if (b.name != bundleName) continue;
    std::ofstream(bundle / "coremldata.bin") << platform::modelhub::generatedDescriptor(b, graphFile);
    return bundle;
  }
  return {};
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
