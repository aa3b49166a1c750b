#pragma once
// Everything the Qwen3 recognizer needs from disk: the audio encoder, the stateful text decoder,
// the token-embedding table ("qwen3_asr_embeddings.bin") and the vocabulary ("vocab.json"), from
// one folder, by default <data home>/CorvaneAudio/Models/qwen3-asr-0.6b-coreml/f32. The download
// takes them from the published export (Platform/ModelHub/PublishedSources.cpp), laid out as those
// four items by the neural runtime's adapters and the table's converter below.
//
// The embedding file: vocabulary size and hidden size as little-endian uint32, then the table as
// little-endian float16, row-major. It is checked against the expected shape before it is read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

class Qwen3AsrError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };
  static Qwen3AsrError modelNotFound(const std::string& text) { return {Kind::modelNotFound, "Qwen3-ASR model not found: " + text}; }
  static Qwen3AsrError encoderFailed(const std::string& text) { return {Kind::encoderFailed, "Audio encoder failed: " + text}; }
  static Qwen3AsrError decoderFailed(const std::string& text) { return {Kind::decoderFailed, "Decoder failed: " + text}; }
  static Qwen3AsrError generationFailed(const std::string& text) { return {Kind::generationFailed, "Generation failed: " + text}; }
  static Qwen3AsrError invalidVocabulary() { return {Kind::invalidVocabulary, "Invalid vocabulary file"}; }

  Kind kind() const noexcept { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  Qwen3AsrError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// The table shape a bundle must have; tests use small tables.
struct Qwen3EmbeddingShape {
  int64_t vocabSize = Qwen3AsrConfig::vocabSize;
  int64_t hiddenSize = Qwen3AsrConfig::hiddenSize;
};

class EmbeddingWeights {
 public:
  // Throws Qwen3AsrError (invalidVocabulary under 8 bytes, generationFailed for another header or
  // length) or std::filesystem::filesystem_error.
  explicit EmbeddingWeights(const std::filesystem::path& contentsOf, Qwen3EmbeddingShape expected = {});

  int64_t vocabSize() const { return vocabSize_; }
  int64_t hiddenSize() const { return hiddenSize_; }
  // The row of `id` as floats; hiddenSize zeros for an id outside the table.
  std::vector<float> embedding(int64_t id) const;
  std::vector<std::vector<float>> embeddings(const std::vector<int32_t>& ids) const;
  // Writes the row of `id` (zeros outside the table) into `out`, hiddenSize floats.
  void embedding(int64_t id, float* out) const;

 private:
  int64_t vocabSize_ = 0;
  int64_t hiddenSize_ = 0;
  std::vector<uint8_t> data_;  // the whole file
};

struct Qwen3AsrModels {
  platform::nn::Model audioEncoder;
  platform::nn::Model decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  std::unordered_map<int64_t, std::string> vocabulary;  // id -> byte-level token text

  // Loads the four items of `from`; a ".mlpackage" without its ".mlmodelc" is compiled once and
  // the compiled bundle kept beside it. Throws Qwen3AsrError or the runtime's errors.
  static Qwen3AsrModels load(const std::filesystem::path& from, platform::nn::ComputeUnits computeUnits,
                             Qwen3EmbeddingShape shape = {});
  // Makes sure the four items are in `to` (default: defaultCacheDirectory()) and returns it. With
  // `force` the bundle's own items are deleted first; nothing else in the folder is touched. The
  // two models it fetched are loaded once: one that does not load (a published graph that fits
  // none of the forms its adapter knows) is removed again and its ModelError thrown.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt, bool force = false,
                                        const DownloadUtils::Options& options = {});
  static Qwen3AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to,
                                        platform::nn::ComputeUnits computeUnits,
                                        const DownloadUtils::Options& options = {});
  static std::filesystem::path defaultCacheDirectory();
  static bool modelsExist(const std::filesystem::path& at);
};

// "vocab.json" content (text -> id) inverted to id -> text; throws Qwen3AsrError::invalidVocabulary
// unless it is an object of integers, and the parser's error for malformed JSON.
std::unordered_map<int64_t, std::string> parseQwen3Vocabulary(const std::string& json);

// "qwen3_asr_embeddings.bin" made from the published token-embedding graph (its one source): the
// table it looks up, in the file's form, at the graph's own size (the loader checks it). A
// converter of the published sources: throws platform::modelhub::HubError(badFile) for a graph
// that gives no table.
std::string qwen3EmbeddingsFromPublished(const std::vector<std::filesystem::path>& sources);

}  // namespace corvane
