#pragma once
// Our own engine for the hub's "tokenizer.json" + "tokenizer_config.json".
//
// - Models: BPE (byte-level, or SentencePiece-style with byte fallback), Unigram, WordPiece.
// - Added tokens are matched on the text before the model sees it; special ones are what
//   `decode(..., skipSpecialTokens = true)` drops.
// - Files are untrusted: anything malformed or beyond the limits below throws TokenizerError
//   (invalidFile, unsupported or limit), never crashes.
// - Immutable after loading; every operation is thread-safe.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Common/Error.hpp"

namespace platform::tokenizers {

enum class TokenizerErrc { invalidFile, unsupported, missingChatTemplate, template_, limit };
std::string_view Message(TokenizerErrc code);
using TokenizerError = platform::Error<TokenizerErrc>;

class Tokenizer {
  struct Private {};

 public:
  struct Impl;
  Tokenizer(Private, std::unique_ptr<Impl> impl);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // `tokenizerConfig` may be null (no "tokenizer_config.json").
  static std::shared_ptr<const Tokenizer> fromJson(const nlohmann::ordered_json& tokenizerData,
                                                  const nlohmann::ordered_json& tokenizerConfig);
  // The same from plain JSON, which parses far faster than ordered JSON for a large vocabulary.
  static std::shared_ptr<const Tokenizer> load(const nlohmann::json& tokenizerData,
                                              const nlohmann::ordered_json& tokenizerConfig);
  // Reads "tokenizer.json" (required) and "tokenizer_config.json" (optional) from `folder`.
  static std::shared_ptr<const Tokenizer> fromFolder(const std::filesystem::path& folder);

  // Invalid UTF-8 in `text` is read as U+FFFD.
  std::vector<int> encode(std::string_view text, bool addSpecialTokens = true) const;
  // Unknown ids are skipped; bytes that do not form UTF-8 become U+FFFD.
  std::string decode(std::span<const int> ids, bool skipSpecialTokens = false) const;

  std::optional<int> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(int id) const;
  std::optional<int> bosTokenId() const;
  std::optional<int> eosTokenId() const;
  std::optional<int> unknownTokenId() const;
  std::optional<std::string> bosToken() const;
  std::optional<std::string> eosToken() const;
  std::optional<std::string> unknownToken() const;

  // Size of the id space: one past the largest id of the vocabulary and the added tokens.
  int vocabularySize() const;
  // The added tokens as (id, content), in id order.
  std::vector<std::pair<int, std::string>> addedTokens() const;
  // "tokenizer_class" of the configuration, or empty.
  std::string tokenizerClass() const;

  // Renders the chat template (messages, tools, extra context such as enable_thinking) with
  // add_generation_prompt = true and encodes the result without extra special tokens.
  // `chatTemplate` is either the name of one of the file's named templates or a template source.
  std::vector<int> applyChatTemplate(const nlohmann::ordered_json& messages,
                                     const nlohmann::ordered_json& tools = nullptr,
                                     const nlohmann::ordered_json& additionalContext = nullptr,
                                     std::optional<std::string> chatTemplate = std::nullopt) const;
  std::string renderChatTemplate(const nlohmann::ordered_json& messages,
                                 const nlohmann::ordered_json& tools = nullptr,
                                 const nlohmann::ordered_json& additionalContext = nullptr,
                                 std::optional<std::string> chatTemplate = std::nullopt) const;
  // True when the configuration carries a chat template.
  bool hasChatTemplate() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::tokenizers
