#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrModels.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/PrintfText.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/NeuralAdapters/TokenEmbeddingTable.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

constexpr const char* kEncoder = "qwen3_asr_audio_encoder";
constexpr const char* kDecoder = "qwen3_asr_decoder_stateful";
constexpr const char* kEmbeddings = "qwen3_asr_embeddings.bin";
constexpr const char* kVocabulary = "vocab.json";
constexpr uintmax_t kMaxVocabularyBytes = 64u << 20;

const AppLogger& logger() {
  static const AppLogger log("CorvaneAudio", "Qwen3AsrModels");
  return log;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

uint32_t littleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

nn::Model loadNamedModel(const fs::path& folder, const std::string& name, const nn::ModelConfiguration& configuration) {
  const fs::path compiled = folder / (name + ".mlmodelc");
  const fs::path package = folder / (name + ".mlpackage");
  if (!fs::exists(compiled)) {
    if (!fs::exists(package)) throw Qwen3AsrError::modelNotFound(name);
    logger().info("Compiling " + name + ".mlpackage -> .mlmodelc ...");
    const auto start = Clock::now();
    const fs::path temporary = nn::Model::compileModel(package);
    logger().info(printfText("  %s: compiled in %.2fs", name.c_str(), secondsSince(start)));
    std::error_code ignored;
    fs::remove_all(compiled, ignored);
    fs::copy(temporary, compiled, fs::copy_options::recursive);
    fs::remove_all(temporary.parent_path(), ignored);  // the compiler's own fresh folder
  }
  const auto start = Clock::now();
  nn::Model model = nn::Model::load(compiled, configuration);
  logger().debug(printfText("  %s: loaded in %.2fs", name.c_str(), secondsSince(start)));
  return model;
}

// The bundle's own items in a folder, as force deletes them.
void removeBundleItems(const fs::path& folder) {
  std::error_code ignored;
  for (const std::string& name : {std::string(kEncoder) + ".mlmodelc", std::string(kEncoder) + ".mlpackage",
                                  std::string(kDecoder) + ".mlmodelc", std::string(kDecoder) + ".mlpackage",
                                  std::string(ModelNames::Qwen3ASR::embeddingFile), std::string(kEmbeddings),
                                  std::string(kVocabulary)}) {
    fs::remove_all(folder / name, ignored);
  }
}

// The embedding table is not among the files the repository walk keeps: it is fetched by name,
// checked against its folder's listing as every model file is.
void fetchEmbeddings(const fs::path& folder, const DownloadUtils::Options& options) {
  DownloadUtils::downloadRepoFile(Repo::qwen3Asr, kEmbeddings, folder, options);
}

// The model bundles of `folder` that `before` (their presence before the fetch) lacked must load:
// one made from a published graph that does not fit its adapter is removed again, so that it never
// counts as present, and its error goes to the caller.
void checkFetchedModels(const fs::path& folder, const std::vector<bool>& before) {
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuOnly;
  const char* names[] = {kEncoder, kDecoder};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const fs::path bundle = folder / (std::string(names[i]) + ".mlmodelc");
    if (before[i] || !fs::exists(bundle)) continue;
    try {
      (void)nn::Model::load(bundle, configuration);
    } catch (const nn::ModelError&) {
      std::error_code ignored;
      fs::remove_all(bundle, ignored);
      throw;
    }
  }
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const fs::path& contentsOf, Qwen3EmbeddingShape expected) {
  const uintmax_t size = fs::file_size(contentsOf);
  std::ifstream in(contentsOf, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", contentsOf, std::make_error_code(std::errc::permission_denied));
  if (size < 8) throw Qwen3AsrError::invalidVocabulary();
  uint8_t header[8];
  in.read(reinterpret_cast<char*>(header), 8);
  if (!in) throw fs::filesystem_error("cannot read", contentsOf, std::make_error_code(std::errc::io_error));
  vocabSize_ = littleEndian32(header);
  hiddenSize_ = littleEndian32(header + 4);
  if (vocabSize_ != expected.vocabSize) {
    throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                          std::to_string(expected.vocabSize));
  }
  if (hiddenSize_ != expected.hiddenSize) {
    throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                                          std::to_string(expected.hiddenSize));
  }
  // Checked before reading, so a wrong file is never taken into memory.
  const uintmax_t wanted = 8 + static_cast<uintmax_t>(expected.vocabSize) * static_cast<uintmax_t>(expected.hiddenSize) * 2;
  if (size != wanted) {
    throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " + std::to_string(wanted) + ", got " +
                                          std::to_string(size));
  }
  data_.resize(size);
  std::memcpy(data_.data(), header, 8);
  in.read(reinterpret_cast<char*>(data_.data() + 8), static_cast<std::streamsize>(size - 8));
  if (!in) throw fs::filesystem_error("cannot read", contentsOf, std::make_error_code(std::errc::io_error));
}

void EmbeddingWeights::embedding(int64_t id, float* out) const {
  if (id < 0 || id >= vocabSize_) {
    std::fill(out, out + hiddenSize_, 0.0f);
    return;
  }
  const uint8_t* row = data_.data() + 8 + 2 * static_cast<size_t>(id) * static_cast<size_t>(hiddenSize_);
  for (int64_t i = 0; i < hiddenSize_; ++i) {
    const uint16_t bits = static_cast<uint16_t>(row[2 * i] | row[2 * i + 1] << 8);
    nn::Float16 half;
    std::memcpy(&half, &bits, 2);
    out[i] = static_cast<float>(half);
  }
}

std::vector<float> EmbeddingWeights::embedding(int64_t id) const {
  std::vector<float> row(static_cast<size_t>(hiddenSize_));
  embedding(id, row.data());
  return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(const std::vector<int32_t>& ids) const {
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (int32_t id : ids) rows.push_back(embedding(id));
  return rows;
}

std::unordered_map<int64_t, std::string> parseQwen3Vocabulary(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text);
  if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
  std::unordered_map<int64_t, std::string> vocabulary;
  for (const auto& [token, id] : json.items()) {
    if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw Qwen3AsrError::invalidVocabulary();
    }
    vocabulary[id.get<int64_t>()] = token;
  }
  return vocabulary;
}

std::string qwen3EmbeddingsFromPublished(const std::vector<fs::path>& sources) {
  using platform::modelhub::HubErrc;
  using platform::modelhub::HubError;
  if (sources.size() != 1) throw HubError(HubErrc::invalidSource, "\"qwen3-embeddings\" takes the token-embedding graph");
  std::string bytes;
  std::size_t at = 0;
  try {
    nn::readEmbeddingTable(
        sources.front(),
        [&](const nn::EmbeddingTableShape& shape) {
          bytes.resize(8 + 2 * static_cast<std::size_t>(shape.rows * shape.width));
          for (int k = 0; k < 4; ++k) {
            bytes[static_cast<std::size_t>(k)] = static_cast<char>((static_cast<uint32_t>(shape.rows) >> (8 * k)) & 0xFF);
            bytes[static_cast<std::size_t>(4 + k)] = static_cast<char>((static_cast<uint32_t>(shape.width) >> (8 * k)) & 0xFF);
          }
          at = 8;
        },
        [&](std::span<const float> rows) {
          if (bytes.size() - at < 2 * rows.size()) throw HubError(HubErrc::badFile, "the table has more rows than it declares");
          for (const float v : rows) {
            const nn::Float16 half(v);
            uint16_t bits;
            std::memcpy(&bits, &half, 2);
            bytes[at++] = static_cast<char>(bits & 0xFF);
            bytes[at++] = static_cast<char>(bits >> 8);
          }
        });
  } catch (const nn::ModelError& e) {
    throw HubError(HubErrc::badFile, e.what());
  }
  return bytes;
}

fs::path Qwen3AsrModels::defaultCacheDirectory() {
  const fs::path home = platform::dataHome();
  const fs::path base = home.empty() ? fs::temp_directory_path() : home;
  return base / "CorvaneAudio" / "Models" / "qwen3-asr-0.6b-coreml" / "f32";
}

bool Qwen3AsrModels::modelsExist(const fs::path& at) {
  for (const std::string& item : {std::string(kEncoder) + ".mlmodelc", std::string(kDecoder) + ".mlmodelc",
                                  std::string(kEmbeddings), std::string(kVocabulary)}) {
    if (!fs::exists(at / item)) return false;
  }
  return true;
}

fs::path Qwen3AsrModels::download(const std::optional<fs::path>& to, bool force, const DownloadUtils::Options& options) {
  const fs::path target = to ? *to : defaultCacheDirectory();
  if (force) {
    removeBundleItems(target);
  } else if (modelsExist(target)) {
    logger().info("Qwen3-ASR models already present at: " + target.string());
    return target;
  }
  logger().info("Downloading Qwen3-ASR models from HuggingFace...");
  const fs::path folderName(std::string(Repo(Repo::qwen3Asr).folderName()));
  // The hub client fills <root>/qwen3-asr-0.6b-coreml/f32. A target of that shape is filled in
  // place; any other is filled through a staging root beside it, so the files land where asked.
  const bool inPlace = target.filename() == "f32" && target.parent_path().filename() == "qwen3-asr-0.6b-coreml";
  fs::path root;
  if (inPlace) {
    root = target.parent_path().parent_path();
  } else {
    fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".download-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("cannot create a staging folder", fs::path(pattern),
                                                              std::error_code(errno, std::generic_category()));
    root = pattern;
  }
  struct RemoveStaging {
    fs::path root;
    ~RemoveStaging() {
      std::error_code ignored;
      if (!root.empty()) fs::remove_all(root, ignored);
    }
  } staging{inPlace ? fs::path() : root};

  const fs::path fetched = root / folderName;
  const std::vector<bool> before = {fs::exists(fetched / (std::string(kEncoder) + ".mlmodelc")),
                                    fs::exists(fetched / (std::string(kDecoder) + ".mlmodelc"))};
  DownloadUtils::downloadRepo(Repo::qwen3Asr, root, std::nullopt, options);
  fetchEmbeddings(fetched, options);
  checkFetchedModels(fetched, before);
  if (!inPlace) {
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(fetched)) {
      const fs::path destination = target / entry.path().filename();
      if (fs::exists(destination)) continue;
      fs::rename(entry.path(), destination);
    }
  }
  logger().info("Successfully downloaded Qwen3-ASR models");
  return target;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& from, nn::ComputeUnits computeUnits, Qwen3EmbeddingShape shape) {
  nn::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  logger().info("Loading Qwen3-ASR models (2-model pipeline) from " + from.string());
  const auto start = Clock::now();
  nn::Model encoder = loadNamedModel(from, kEncoder, configuration);
  nn::Model decoder = loadNamedModel(from, kDecoder, configuration);

  if (!fs::exists(from / kEmbeddings)) throw Qwen3AsrError::modelNotFound(kEmbeddings);
  const auto embeddingStart = Clock::now();
  auto weights = std::make_shared<const EmbeddingWeights>(from / kEmbeddings, shape);
  logger().info(printfText("Loaded embedding weights in %.2fs (%ld x %ld)", secondsSince(embeddingStart),
                           static_cast<long>(weights->vocabSize()), static_cast<long>(weights->hiddenSize())));
  logger().info(printfText("Loaded Qwen3-ASR models (2-model) in %.2fs", secondsSince(start)));

  if (!fs::exists(from / kVocabulary)) throw Qwen3AsrError::modelNotFound(kVocabulary);
  if (fs::file_size(from / kVocabulary) > kMaxVocabularyBytes) throw Qwen3AsrError::invalidVocabulary();
  auto vocabulary = parseQwen3Vocabulary(readFile(from / kVocabulary));
  logger().info(printfText("Loaded vocabulary: %ld tokens", static_cast<long>(vocabulary.size())));
  return {std::move(encoder), std::move(decoder), std::move(weights), std::move(vocabulary)};
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(const std::optional<fs::path>& to, nn::ComputeUnits computeUnits,
                                               const DownloadUtils::Options& options) {
  return load(download(to, false, options), computeUnits);
}

}  // namespace corvane
