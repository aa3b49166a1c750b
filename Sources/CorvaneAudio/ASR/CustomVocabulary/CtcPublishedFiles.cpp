#include "CorvaneAudio/ASR/CustomVocabulary/CtcPublishedFiles.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/CustomVocabulary/VocabularyFiles.hpp"
#include "CorvaneAudio/ModelManagement/TokenizerVocabulary.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;
using platform::modelhub::HubErrc;
using platform::modelhub::HubError;
using Json = nlohmann::json;
using Pieces = std::map<int64_t, std::string>;

// A CTC head has some thousands of classes at most; its files are well under these.
constexpr std::size_t kMaxTokenizerBytes = 64u << 20;
constexpr std::size_t kMaxSmallFileBytes = 1u << 20;
constexpr int64_t kMaxClasses = 1 << 20;
constexpr std::string_view kBlankPiece = "<blk>";

HubError bad(const std::string& why) { return HubError(HubErrc::badFile, why); }

std::string readSource(const fs::path& path, std::size_t maxBytes) {
  try {
    return vocabulary_files::readWholeFile(path, maxBytes);
  } catch (const std::runtime_error& e) {
    throw bad(path.filename().string() + ": " + e.what());
  }
}

void expectSources(const std::vector<fs::path>& sources, std::size_t count, const char* converter, const char* what) {
  if (sources.size() != count)
    throw HubError(HubErrc::invalidSource, std::string("\"") + converter + "\" takes " + what);
}

Json parseObject(std::string_view text, const char* name) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) throw bad(std::string(name) + " is not a JSON object");
  return j;
}

std::optional<int64_t> idValue(const Json& j) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    return u < static_cast<uint64_t>(kMaxClasses) ? std::optional<int64_t>(static_cast<int64_t>(u)) : std::nullopt;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<int64_t>();
    return v >= 0 && v < kMaxClasses ? std::optional<int64_t>(v) : std::nullopt;
  }
  return std::nullopt;
}

// Every piece of the tokenizer by id, as the tokenizer engine reads the file.
Pieces tokenizerPieces(std::string_view text) {
  const auto data = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded() || !data.is_object()) throw bad("tokenizer.json is not a JSON object");
  try {
    return corvane::tokenizerPieces(*platform::tokenizers::Tokenizer::fromJson(data, nullptr));
  } catch (const std::exception& e) {
    throw bad("tokenizer.json: " + std::string(e.what()));
  }
}

// {"<id>": "<piece>"} for the ids [0, count), each of which must have a piece.
std::string vocabularyJson(const Pieces& pieces, int64_t count, const char* source) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (int64_t id = 0; id < count; ++id) {
    const auto it = pieces.find(id);
    if (it == pieces.end()) throw bad(std::string(source) + " has no piece for the id " + std::to_string(id));
    out[std::to_string(id)] = it->second;
  }
  try {
    return out.dump();
  } catch (const nlohmann::json::type_error&) {
    throw bad(std::string(source) + " is not UTF-8");
  }
}

// The pieces of tokens.txt without the blank, which must be the last id when present; the ids
// must run from 0 without a gap.
Pieces tokensWithoutBlank(std::string_view text) {
  Pieces pieces = platform::modelhub::parsePieceVocabulary(text);
  if (pieces.empty()) throw bad("tokens.txt holds no pieces");
  if (pieces.rbegin()->first != static_cast<int64_t>(pieces.size()) - 1)
    throw bad("tokens.txt's ids do not run from 0 without a gap");
  std::set<std::string_view> seen;
  for (const auto& [id, piece] : pieces) {
    if (piece == kBlankPiece && id != pieces.rbegin()->first) throw bad("tokens.txt's blank is not its last class");
    if (!seen.insert(piece).second) throw bad("tokens.txt repeats the piece \"" + piece + "\"");
  }
  if (pieces.rbegin()->second == kBlankPiece) pieces.erase(std::prev(pieces.end()));
  return pieces;
}

bool hasUpperCaseLetter(std::string_view piece) {
  return std::any_of(piece.begin(), piece.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isControlPiece(std::string_view piece) { return piece.size() > 2 && piece.front() == '<' && piece.back() == '>'; }

}  // namespace

std::string ctcVocabularyFromTokenizerText(std::string_view tokenizerJson, std::string_view configJson) {
  const Json config = parseObject(configJson, "config.json");
  const auto classes = config.contains("vocab_size") ? idValue(config["vocab_size"]) : std::nullopt;
  if (!classes || *classes < 2) throw bad("config.json gives no \"vocab_size\" of the CTC head");
  const auto blank = config.contains("pad_token_id") ? idValue(config["pad_token_id"]) : std::optional<int64_t>(*classes - 1);
  // The spotter takes the class after the last listed one as the blank.
  if (!blank || *blank != *classes - 1)
    throw bad("config.json's blank (\"pad_token_id\") is not the last of its " + std::to_string(*classes) + " classes");
  return vocabularyJson(tokenizerPieces(tokenizerJson), *blank, "tokenizer.json");
}

std::string ctcVocabularyFromTokensText(std::string_view tokensText) {
  const Pieces pieces = tokensWithoutBlank(tokensText);
  return vocabularyJson(pieces, static_cast<int64_t>(pieces.size()), "tokens.txt");
}

std::string sentencePieceTokenizerFromTokensText(std::string_view tokensText) {
  const Pieces pieces = tokensWithoutBlank(tokensText);
  nlohmann::ordered_json vocab = nlohmann::ordered_json::array();
  std::optional<int64_t> unknown;
  bool cased = false;
  for (const auto& [id, piece] : pieces) {
    if (piece == "<unk>") unknown = id;
    cased = cased || (!isControlPiece(piece) && hasUpperCaseLetter(piece));
    vocab.push_back({piece, isControlPiece(piece) ? 0.0 : -1.0});
  }
  const nlohmann::ordered_json metaspace = {
      {"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
  nlohmann::ordered_json normalizers = nlohmann::ordered_json::array({{{"type", "NFKC"}}});
  if (!cased) normalizers.push_back({{"type", "Lowercase"}});
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  if (unknown)
    added.push_back({{"id", *unknown}, {"content", "<unk>"}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  nlohmann::ordered_json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", normalizers}}},
      {"pre_tokenizer", metaspace},
      {"post_processor", nullptr},
      {"decoder", metaspace},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", unknown ? nlohmann::ordered_json(*unknown) : nlohmann::ordered_json(nullptr)},
        {"byte_fallback", false},
        {"vocab", vocab}}}};
  try {
    return tokenizer.dump();
  } catch (const nlohmann::json::type_error&) {
    throw bad("tokens.txt is not UTF-8");
  }
}

std::string ctcVocabularyFromTokenizer(const std::vector<fs::path>& sources) {
  expectSources(sources, 2, "ctc-vocabulary-from-tokenizer", "tokenizer.json and config.json");
  return ctcVocabularyFromTokenizerText(readSource(sources[0], kMaxTokenizerBytes),
                                        readSource(sources[1], kMaxSmallFileBytes));
}

std::string ctcVocabularyFromTokens(const std::vector<fs::path>& sources) {
  expectSources(sources, 1, "ctc-vocabulary-from-tokens", "tokens.txt");
  return ctcVocabularyFromTokensText(readSource(sources[0], kMaxSmallFileBytes));
}

std::string sentencePieceTokenizerFromTokens(const std::vector<fs::path>& sources) {
  expectSources(sources, 1, "sentencepiece-tokenizer-from-tokens", "tokens.txt");
  return sentencePieceTokenizerFromTokensText(readSource(sources[0], kMaxSmallFileBytes));
}

std::string ctcTokenizerConfig(const std::vector<fs::path>& sources) {
  expectSources(sources, 1, "ctc-tokenizer-config", "the tokenizer file it goes with");
  return R"({"tokenizer_class": "PreTrainedTokenizerFast", "clean_up_tokenization_spaces": false})";
}

}  // namespace corvane
