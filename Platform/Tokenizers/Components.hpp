#pragma once
// The stages of a tokenizer (internal): normalizer, pre-tokenizer, model, post-processor and
// decoder, each built from its object in "tokenizer.json".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/Tokenizer.hpp"

namespace platform::tokenizers {

// Tokenizer data is read as plain JSON: an ordered object costs quadratic time to build for a
// vocabulary of 100k+ entries, and nothing in "tokenizer.json" depends on key order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Limits on what a file may ask for; beyond them loading fails with TokenizerErrc::limit.
inline constexpr std::size_t kMaxVocabulary = 4'000'000;
inline constexpr std::size_t kMaxMerges = 4'000'000;
inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;
inline constexpr int kMaxNesting = 16;

[[noreturn]] void invalid(const std::string& what);

// Field readers that throw TokenizerError(invalidFile) naming the field; for either JSON flavour.
template <class J>
std::string stringField(const J& object, const char* key, std::optional<std::string> fallback = std::nullopt) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) {
    if (fallback) return *fallback;
    invalid(std::string("missing \"") + key + "\"");
  }
  const J& v = object[key];
  if (!v.is_string()) invalid(std::string("\"") + key + "\" is not a string");
  return v.template get<std::string>();
}

template <class J>
bool boolField(const J& object, const char* key, bool fallback) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return fallback;
  const J& v = object[key];
  if (!v.is_boolean()) invalid(std::string("\"") + key + "\" is not a boolean");
  return v.template get<bool>();
}

template <class J>
long long intField(const J& object, const char* key, std::optional<long long> fallback = std::nullopt) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) {
    if (fallback) return *fallback;
    invalid(std::string("missing \"") + key + "\"");
  }
  const J& v = object[key];
  if (!v.is_number_integer()) invalid(std::string("\"") + key + "\" is not an integer");
  return v.template get<long long>();
}

template <class J>
std::optional<std::string> optionalString(const J& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return std::nullopt;
  if (!object[key].is_string()) invalid(std::string("\"") + key + "\" is not a string");
  return object[key].template get<std::string>();
}

// A piece of text between pre-tokenizer steps. `first` is true while the piece begins the input
// (before any added token), which Metaspace's "first" scheme asks for.
struct Piece {
  std::string text;
  bool first = false;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits or rewrites each piece in place.
  virtual void split(std::vector<Piece>& pieces) const = 0;
  // When set, the stage only maps bytes (ByteLevel without its regex): a caller may fuse it.
  virtual bool byteLevelOnly() const { return false; }
  // Streams the words of one piece to `sink` without building pieces, when this stage can; false
  // when it cannot, and then `split` is the way.
  using WordSink = std::function<void(std::string_view)>;
  virtual bool stream(std::string_view text, const WordSink& sink) const {
    (void)text;
    (void)sink;
    return false;
  }
};

class Model {
 public:
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<int>& out) const = 0;
  virtual std::optional<int> tokenToId(std::string_view token) const = 0;
  virtual const std::string* idToToken(int id) const = 0;
  virtual int size() const = 0;  // one past the largest id
  virtual std::optional<std::string> unknownToken() const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::vector<int> process(std::vector<int> ids) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode(std::vector<std::string>& tokens) const = 0;
};

// Each returns null for a JSON null.
std::unique_ptr<Normalizer> makeNormalizer(const Json& j, int depth = 0);
std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& j, int depth = 0);
std::unique_ptr<Model> makeModel(const Json& j);
// `tokenId` resolves token texts named by the processor (vocabulary and added tokens).
std::unique_ptr<PostProcessor> makePostProcessor(const Json& j, int depth = 0);
std::unique_ptr<Decoder> makeDecoder(const Json& j, int depth = 0);

// The GPT-2 byte <-> character table of byte-level models.
const std::string& byteToChars(unsigned char b);
// The byte behind a byte-level character, or -1.
int charToByte(char32_t c);

// Removes the usual spaces before punctuation and in English contractions.
std::string cleanUpTokenization(std::string text);

}  // namespace platform::tokenizers
