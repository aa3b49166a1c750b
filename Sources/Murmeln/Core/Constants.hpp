#pragma once
// Fixed values of the package: token and window limits, punctuation sets, the language table.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmeln::Constants {

inline constexpr int64_t maxTokenContext = 224;
inline constexpr int64_t defaultWindowSamples = 480000;
inline constexpr uint32_t defaultAudioReadFrameSize = 1323000;
inline constexpr std::string_view defaultLanguageCode = "en";
// UTF-8; each is a set of characters (a text "occurs" in it when it is a substring).
inline constexpr std::string_view defaultPrependPunctuations = "\"'\u201c\u00a1\u00bf([{-";
inline constexpr std::string_view defaultAppendPunctuations =
    "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
inline constexpr std::string_view specialTokenCharacters = "<|>";
inline constexpr std::string_view defaultRemoteConfigName = "config.json";
inline constexpr std::string_view defaultRemoteEndpoint = "https://huggingface.co";
inline constexpr std::string_view defaultModelRepo = "tellweave/murmeln-coreml";

// Name -> code, in the table's order (112 names, 100 codes).
const std::vector<std::pair<std::string, std::string>>& languages();
const std::set<std::string>& languageCodes();

}  // namespace murmeln::Constants
