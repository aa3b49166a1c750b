#pragma once
// Getting a model onto disk and into memory: download with fallback to the local copy, bounded
// reads of the JSON files, weights from every safetensors file of the folder with per-layer
// quantization, and the tokenizer with its class-name rewriting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "ParlanceCommon/LanguageModel.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"

namespace platform::modelhub {
class HubClient;
}

namespace parlance {

using ProgressHandler = std::function<void(double fraction)>;

// Largest configuration or tokenizer-configuration file read; larger files are refused unread.
inline constexpr uintmax_t kMaxConfigurationFileBytes = 16u << 20;

// The local folder of the model: the folder itself for a directory configuration; otherwise a
// snapshot of "*.safetensors" and "*.json", or the local copy when the hub is out of reach or
// refuses the repository (401/403). Other failures pass through.
std::filesystem::path downloadModel(platform::modelhub::HubClient& hub, const ModelConfiguration& configuration,
                                    const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

// The whole file, refused (std::runtime_error naming it) when larger than `limit` bytes.
std::string readBoundedFile(const std::filesystem::path& file, uintmax_t limit = kMaxConfigurationFileBytes);

// Reads and decodes "config.json" of a folder; failures become ModelFactoryError
// configurationFileError / configurationDecodingError naming `modelName`.
BaseConfiguration loadBaseConfiguration(const std::filesystem::path& modelDirectory, const std::string& modelName,
                                        std::string* bytes = nullptr);

// Loads every "*.safetensors" under the folder into the model: sanitize, quantize the layers
// stored quantized, update with full verification.
void loadWeights(const std::filesystem::path& modelDirectory, LanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization = std::nullopt,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization = std::nullopt);

// ---- tokenizer

class TokenizerError : public std::runtime_error {
 public:
  explicit TokenizerError(const std::string& message) : std::runtime_error(message), message(message) {}
  std::string message;
};

// Tokenizer class names rewritten before the tokenizer is built.
class TokenizerReplacementRegistry {
 public:
  TokenizerReplacementRegistry();
  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, std::optional<std::string> replacement);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> replacementTokenizers_;
};
TokenizerReplacementRegistry& replacementTokenizers();
// The class name of the generic tokenizer built from the tokenizer data alone.
inline constexpr const char* kGenericTokenizerClass = "PreTrainedTokenizerFast";

// (tokenizer configuration, tokenizer data) of the configuration's repository (or tokenizerId's),
// of its local copy when offline, or of its folder. A requested `stop` ends the download with
// HubError(cancelled).
std::pair<Json, Json> loadTokenizerConfig(const ModelConfiguration& configuration, platform::modelhub::HubClient& hub,
                                          std::stop_token stop = {});
TokenizerRef loadTokenizer(const ModelConfiguration& configuration, platform::modelhub::HubClient& hub,
                           std::stop_token stop = {});

}  // namespace parlance
