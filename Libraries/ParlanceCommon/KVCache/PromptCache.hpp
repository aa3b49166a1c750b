#pragma once
// Prompt-cache files: a cache list saved as a safetensors file, tensors "<i>.<j>" for array j of
// cache i's state, metadata "0.<i>.<j>" (meta state), "1.<key>" (caller's entries) and "2.<i>"
// (class tag).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

class LanguageModel;

void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache,
                     const std::map<std::string, std::string>& metadata = {});
// Throws KVCacheError for content that does not describe a valid cache list, and the array
// library's error for a file that is not a valid safetensors file.
std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(const std::filesystem::path& url);
// The same over the bytes of a file.
std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(std::span<const uint8_t> bytes);

KVCacheList makePromptCache(const LanguageModel& model, const std::optional<GenerateParameters>& parameters);
KVCacheList makePromptCache(const LanguageModel& model, std::optional<int> maxKVSize);
KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<int> maxKVSize = std::nullopt);
bool canTrimPromptCache(const KVCacheList& cache);
int64_t trimPromptCache(const KVCacheList& cache, int64_t numTokens);

std::vector<std::vector<mlx::Array>> unflattenArrays(const std::map<std::string, mlx::Array>& arrays);
struct UnflattenedMetadata {
  std::vector<std::vector<std::string>> metaStates;
  std::map<std::string, std::string> userMetadata;
  std::vector<std::string> classNames;
};
UnflattenedMetadata unflattenMetadata(const std::map<std::string, std::string>& metadata);

}  // namespace parlance
