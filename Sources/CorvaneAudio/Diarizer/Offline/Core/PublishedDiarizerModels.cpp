#include "CorvaneAudio/Diarizer/Offline/Core/PublishedDiarizerModels.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/PldaAdapter.hpp"

namespace corvane::PublishedDiarizerModels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A 10 s window at 16 kHz, as the diarizer cuts them.
constexpr int64_t kWindow = 160000;
// The segmentation model's frames: a receptive field of 991 samples every 270.
constexpr int64_t kSegmentationFrames = (kWindow - 991) / 270 + 1;  // 589
// The filter bank's frames: 25 ms every 10 ms, without padding.
constexpr int64_t kFbankFrames = 1 + (kWindow - 400) / 160;  // 998
constexpr int64_t kMelBins = 80;
// The published PLDA files are small; a large one is not ours.
constexpr std::uintmax_t kMaxPldaBytes = 64u << 20;

json feature(const std::string& name, std::vector<int64_t> shape, const std::string& graphName = "") {
  json f = {{"name", name}, {"dataType", "float32"}, {"shape", std::move(shape)}};
  if (!graphName.empty()) f["graphName"] = graphName;
  return f;
}

std::string readSmall(const fs::path& path) {
  const auto size = fs::file_size(path);
  if (size > kMaxPldaBytes) throw platform::nn::NpzError(path.filename().string() + " is too large for PLDA parameters");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof())
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return bytes.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
  }
  fs::rename(temporary, path);
}

void writeBundle(const fs::path& bundle, json descriptor) {
  fs::create_directories(bundle);
  descriptor["format"] = platform::nn::kDescriptorFormat;
  descriptor["version"] = 1;
  writeFile(bundle / platform::nn::kDescriptorFileName, descriptor.dump(1));
}

void moveInto(const fs::path& file, const fs::path& folder) {
  const fs::path target = folder / file.filename();
  std::error_code ec;
  fs::rename(file, target, ec);
  if (!ec) return;
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
  fs::remove(file);
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// psi' as the diarizer reads it: little-endian float32 values, Base64.
std::string pldaParameters(const std::vector<double>& psi) {
  std::string bytes;
  for (double v : psi) {
    const auto f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  }
  const json file = {{"tensors", {{"psi", {{"data_base64", base64(bytes)},
                                           {"shape", {psi.size()}},
                                           {"dtype", "float32"}}}}}};
  return file.dump(1);
}

}  // namespace

void stage(const Files& files, const fs::path& repoFolder) {
  // Derive first: PLDA files that give no projection leave everything where it was.
  const auto projection = platform::nn::derivePlda(readSmall(files.pldaTransform), readSmall(files.plda));
  const int64_t embedding = projection.embeddingSize, rho = projection.dimension;
  fs::create_directories(repoFolder);

  const fs::path segmentation = repoFolder / "Segmentation.mlmodelc";
  writeBundle(segmentation, {{"graph", files.segmentation.filename().string()},
                             {"inputs", {[] {
                                json audio = feature("audio", {1, 1, kWindow}, "input_values");
                                audio["sizeRanges"] = {{1, 32}, {1, 1}, {kWindow, kWindow}};
                                return audio;
                              }()}},
                             {"outputs", {feature("segments", {1, kSegmentationFrames, 7}, "logits")}}});
  moveInto(files.segmentation, segmentation);

  writeBundle(repoFolder / "FBank.mlmodelc",
              {{"adapter",
                {{"kind", "kaldiFbank"}, {"sampleRate", 16000}, {"melBins", kMelBins}, {"frameLength", 400},
                 {"frameShift", 160}, {"lowFrequency", 20.0}, {"preemphasis", 0.97}, {"scale", 32768.0},
                 {"subtractMean", true}}},
               {"inputs", {feature("audio", {1, 1, kWindow})}},
               {"outputs", {feature("fbank_features", {1, kFbankFrames, kMelBins})}}});

  const fs::path embeddingBundle = repoFolder / "Embedding.mlmodelc";
  writeBundle(embeddingBundle,
              {{"graph", files.embedding.filename().string()},
               {"adapter", {{"kind", "weightedStatsPooling"}, {"weights", "weights"}}},
               {"inputs", {feature("fbank_features", {1, kFbankFrames, kMelBins}, "feats"),
                           feature("weights", {1, kSegmentationFrames})}},
               {"outputs", {feature("embedding", {1, embedding}, "embs")}}});
  moveInto(files.embedding, embeddingBundle);

  const fs::path pldaBundle = repoFolder / "PldaRho.mlmodelc";
  json embeddings = feature("embeddings", {1, embedding});
  embeddings["sizeRanges"] = {{1, 32}, {embedding, embedding}};
  writeBundle(pldaBundle, {{"adapter", {{"kind", "pldaRho"},
                                        {"transform", files.pldaTransform.filename().string()},
                                        {"plda", files.plda.filename().string()}}},
                           {"inputs", {embeddings}},
                           {"outputs", {feature("rho", {1, rho})}}});
  moveInto(files.pldaTransform, pldaBundle);
  moveInto(files.plda, pldaBundle);

  writeFile(repoFolder / "plda-parameters.json", pldaParameters(projection.psi));
}

}  // namespace corvane::PublishedDiarizerModels
