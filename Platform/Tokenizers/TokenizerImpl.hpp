#pragma once
// The loaded state behind Tokenizer (internal; shared by the encoder and the chat-template file).

#include <unordered_map>

#include "Platform/Tokenizers/Components.hpp"

namespace platform::tokenizers {

struct AddedToken {
  int id = 0;
  std::string content;
  bool special = false, lstrip = false, rstrip = false, singleWord = false, normalized = false;
};

// Leftmost-longest matching of added-token texts.
class TokenMatcher {
 public:
  void add(std::string_view text, int index);
  bool empty() const { return nodes_.size() == 1; }
  // The longest token starting at `at`: (length, index), or length 0.
  std::pair<std::size_t, int> longestAt(std::string_view text, std::size_t at) const;
  bool canStart(unsigned char c) const { return first_[c]; }

 private:
  struct Node {
    int index = -1;
    std::vector<std::pair<unsigned char, int>> children;
  };
  std::vector<Node> nodes_{1};
  std::array<bool, 256> first_{};
};

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> preTokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> postProcessor;
  std::unique_ptr<Decoder> decoder;

  std::vector<AddedToken> added;
  std::unordered_map<std::string, int> addedByText;  // -> index in `added`
  std::unordered_map<int, int> addedById;            // -> index in `added`
  TokenMatcher rawMatcher, normalizedMatcher;

  OrderedJson config;  // tokenizer_config.json (object or null)
  std::optional<std::string> bos, eos, unk;
  bool cleanUpSpaces = false;

  std::vector<int> encode(std::string_view text, bool addSpecialTokens) const;
  std::string decode(std::span<const int> ids, bool skipSpecialTokens) const;
  std::optional<int> tokenToId(std::string_view token) const;
  const std::string* idToToken(int id) const;
};

}  // namespace platform::tokenizers
