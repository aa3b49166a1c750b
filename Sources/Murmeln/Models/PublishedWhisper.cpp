#include "Murmeln/Models/PublishedWhisper.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Platform/Foundation/AtomicFile.hpp"

namespace murmeln {

namespace {

// "whisper-large-turbo" is OpenAI's large-v3-turbo (the 2024-09-30 release: large-v3's encoder
// with 4 decoder layers), under both names the package knows it by.
PublishedWhisperSource largeV3Turbo() {
  return {"onnx-community/whisper-large-v3-turbo_timestamped", 128, {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}};
}

}  // namespace

std::optional<PublishedWhisperSource> publishedWhisperSource(const std::string& variant) {
  if (variant == "openai_whisper-small")
    return PublishedWhisperSource{"onnx-community/whisper-small_timestamped",
                                  80,
                                  {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}};
  if (variant == "openai_whisper-large-v3_turbo" || variant == "openai_whisper-large-v3-v20240930") return largeV3Turbo();
  return std::nullopt;
}

std::vector<PublishedBundle> publishedWhisperBundles(const PublishedWhisperSource& source,
                                                     const std::vector<std::string>& listing) {
  auto listed = [&](const std::string& path) { return std::find(listing.begin(), listing.end(), path) != listing.end(); };
  auto bundle = [&](std::string name, const std::string& graph, nlohmann::json adapter) {
    PublishedBundle b{std::move(name), {}, {}};
    nlohmann::json descriptor = {{"format", "onnx-bundle"}, {"version", 1}, {"adapter", std::move(adapter)}};
    if (!graph.empty()) {
      if (!listed(graph)) throw WhisperError::modelsUnavailable(source.repo + " has no " + graph);
      b.files.push_back(graph);
      if (listed(graph + "_data")) b.files.push_back(graph + "_data");
      descriptor["graph"] = graph.substr(graph.rfind('/') + 1);
    }
    b.descriptor = descriptor.dump();
    return b;
  };
  nlohmann::json heads = nlohmann::json::array();
  for (const auto& [layer, head] : source.alignmentHeads) heads.push_back({layer, head});
  return {
      bundle("MelSpectrogram", "", {{"kind", "whisper-log-mel"}, {"melBands", source.melBands}}),
      bundle("AudioEncoder", "onnx/encoder_model.onnx", {{"kind", "whisper-encoder"}, {"melBands", source.melBands}}),
      bundle("TextDecoder", "onnx/decoder_model_merged.onnx", {{"kind", "whisper-decoder"}, {"alignmentHeads", heads}}),
  };
}

const std::vector<std::string>& publishedWhisperTopFiles() {
  static const std::vector<std::string> files = {"tokenizer.json", "tokenizer_config.json"};
  return files;
}

namespace {

// Puts `target` in place as a link to `source` (a copy where links cannot be made).
void placeLink(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::remove(target);
  std::error_code ec;
  std::filesystem::create_hard_link(source, target, ec);
  if (ec) std::filesystem::copy_file(source, target);
}

}  // namespace

std::filesystem::path downloadPublishedWhisper(const HubAccess& hub, const PublishedWhisperSource& source,
                                               const std::string& variant, const std::function<void(double)>& progress,
                                               std::stop_token stop) {
  std::vector<std::string> wanted = publishedWhisperTopFiles();
  for (const char* graph : {"onnx/encoder_model.onnx", "onnx/decoder_model_merged.onnx"}) {
    wanted.push_back(graph);
    wanted.push_back(std::string(graph) + "_data");
  }
  Logging::debug("Searching for the published export of " + variant + " in " + source.repo);
  const std::vector<std::string> listing = hub.getFilenames(source.repo, "main", wanted);
  const auto bundles = publishedWhisperBundles(source, listing);
  const std::string& tokenizer = publishedWhisperTopFiles().front();
  if (std::find(listing.begin(), listing.end(), tokenizer) == listing.end())
    throw WhisperError::modelsUnavailable(source.repo + " has no " + tokenizer);

  // Only the listed names, each matched whole.
  const auto local = hub.snapshot(source.repo, "main", listing, progress, stop);
  const auto folder = local / variant;
  for (const auto& b : bundles) {
    const auto bundle = folder / (b.name + ".mlmodelc");
    std::filesystem::create_directories(bundle);
    for (const auto& file : b.files) placeLink(local / file, bundle / std::filesystem::path(file).filename());
    platform::writeFileAtomically(bundle / "coremldata.bin", b.descriptor, "the descriptor of " + b.name);
  }
  for (const auto& file : publishedWhisperTopFiles())
    if (std::find(listing.begin(), listing.end(), file) != listing.end()) placeLink(local / file, folder / file);
  return folder;
}

}  // namespace murmeln
