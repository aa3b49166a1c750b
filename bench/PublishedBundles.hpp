// Graphs at the published dimensions, built by a generator script with random weights once into
// build/bench-models, inside the bundle the published-source table lays out for them (the row's
// generated descriptor), for the benchmarks that measure published exports.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace bench {

inline int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// build/bench-models/<folder>/<bundle of modelId's row>/<its graph>, the graph made by
// `/usr/bin/python3 bench/<script> <arguments before the path...> <graph path> <arguments after...>`
// when missing; `adjust` may change the descriptor (shapes of a shrunken graph). Empty when the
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
    const std::filesystem::path bundle = testsupport::binaryDir() / "bench-models" / folder / bundleName;
    const std::filesystem::path graph = bundle / graphName;
    if (!std::filesystem::exists(graph)) {
      std::filesystem::create_directories(bundle);
      std::vector<std::string> argv = {testsupport::kPython, (testsupport::sourceDir() / "bench" / script).string()};
      argv.insert(argv.end(), before.begin(), before.end());
      argv.push_back(graph.string());
      argv.insert(argv.end(), after.begin(), after.end());
      if (testsupport::runTool(argv) != 0) return {};
    }
    auto descriptor = nlohmann::json::parse(platform::modelhub::generatedDescriptor(b, graphName));
    if (adjust) adjust(descriptor);
    std::ofstream(bundle / "coremldata.bin") << descriptor.dump(2);
    return bundle;
  }
  return {};
}

}  // namespace bench
