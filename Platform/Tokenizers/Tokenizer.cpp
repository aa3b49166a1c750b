#include "Platform/Tokenizers/Tokenizer.hpp"

#include <fstream>

#include "Platform/Tokenizers/TokenizerImpl.hpp"
#include "Platform/Tokenizers/Unicode.hpp"

namespace platform::tokenizers {

std::string_view Message(TokenizerErrc code) {
  switch (code) {
    case TokenizerErrc::invalidFile: return "The tokenizer file is not valid";
    case TokenizerErrc::unsupported: return "The tokenizer file uses a feature that is not supported";
    case TokenizerErrc::missingChatTemplate: return "The tokenizer has no chat template";
    case TokenizerErrc::template_: return "The chat template failed";
    case TokenizerErrc::limit: return "The tokenizer file exceeds a limit";
  }
  return "Tokenizer error";
}

void invalid(const std::string& what) { throw TokenizerError(TokenizerErrc::invalidFile, what); }

// ---- added tokens

void TokenMatcher::add(std::string_view text, int index) {
  if (text.empty()) return;
  first_[static_cast<unsigned char>(text[0])] = true;
  int n = 0;
  for (unsigned char c : text) {
    int child = -1;
    for (const auto& [label, next] : nodes_[static_cast<std::size_t>(n)].children)
      if (label == c) child = next;
    if (child < 0) {
      nodes_.push_back({});
      child = static_cast<int>(nodes_.size()) - 1;
      nodes_[static_cast<std::size_t>(n)].children.emplace_back(c, child);
    }
    n = child;
  }
  if (nodes_[static_cast<std::size_t>(n)].index < 0) nodes_[static_cast<std::size_t>(n)].index = index;
}

std::pair<std::size_t, int> TokenMatcher::longestAt(std::string_view text, std::size_t at) const {
  std::pair<std::size_t, int> best{0, -1};
  int n = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    int child = -1;
    for (const auto& [label, next] : nodes_[static_cast<std::size_t>(n)].children)
      if (label == static_cast<unsigned char>(text[i])) {
        child = next;
        break;
      }
    if (child < 0) break;
    n = child;
    if (nodes_[static_cast<std::size_t>(n)].index >= 0) best = {i + 1 - at, nodes_[static_cast<std::size_t>(n)].index};
  }
  return best;
}

namespace {

// A segment of the input: either an added token (index >= 0) or text for the model.
struct Segment {
  std::string text;
  int added = -1;
  bool first = false;
};

bool endsWithWord(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  return unicode::isAlnum(unicode::next(s, i));
}

bool startsWithWord(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return unicode::isAlnum(unicode::next(s, i));
}

// Splits `text` around the added tokens `matcher` knows, honouring lstrip/rstrip/single_word.
void splitAdded(const std::vector<AddedToken>& added, const TokenMatcher& matcher, Segment&& segment,
                std::vector<Segment>& out) {
  const std::string_view text = segment.text;
  if (matcher.empty() || segment.added >= 0) {
    out.push_back(std::move(segment));
    return;
  }
  std::size_t from = 0;  // end of the previous token
  std::vector<Segment> parts;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!matcher.canStart(static_cast<unsigned char>(text[at]))) continue;
    const auto [length, index] = matcher.longestAt(text, at);
    if (length == 0) continue;
    const AddedToken& token = added[static_cast<std::size_t>(index)];
    std::size_t start = at, stop = at + length;
    if (token.singleWord && (endsWithWord(text.substr(0, start)) || startsWithWord(text.substr(stop)))) continue;
    if (token.lstrip) {
      while (start > from) {
        std::size_t b = start - 1;
        while (b > from && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
        std::size_t i = b;
        if (!unicode::isWhitespace(unicode::next(text, i))) break;
        start = b;
      }
    }
    if (token.rstrip) {
      while (stop < text.size()) {
        std::size_t i = stop;
        if (!unicode::isWhitespace(unicode::next(text, i))) break;
        stop = i;
      }
    }
    if (start > from) parts.push_back({std::string(text.substr(from, start - from)), -1, segment.first && from == 0});
    parts.push_back({std::string(), index, false});
    from = stop;
    at = stop - 1;
  }
  if (parts.empty()) {
    out.push_back(std::move(segment));
    return;
  }
  if (from < text.size()) parts.push_back({std::string(text.substr(from)), -1, false});
  for (auto& p : parts) out.push_back(std::move(p));
}

bool isLlamaStyle(const std::string& cls) {
  return cls.rfind("Llama", 0) == 0 || cls.rfind("CodeLlama", 0) == 0 || cls.rfind("Gemma", 0) == 0;
}

// A special token in tokenizer_config.json: a string or {"content": ...}.
std::optional<std::string> configToken(const OrderedJson& config, const char* key) {
  if (!config.is_object() || !config.contains(key)) return std::nullopt;
  const OrderedJson& v = config[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return std::nullopt;
}

std::string readFile(const std::filesystem::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw TokenizerError(TokenizerErrc::invalidFile, "cannot read " + path.string() + ": " + ec.message());
  if (size > limit) throw TokenizerError(TokenizerErrc::limit, path.filename().string() + " is larger than 1 GiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError(TokenizerErrc::invalidFile, "cannot open " + path.string());
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size))
    throw TokenizerError(TokenizerErrc::invalidFile, "cannot read " + path.string());
  return data;
}

template <class J>
J parseFile(const std::filesystem::path& path) {
  const std::string data = readFile(path, 1ull << 30);
  J j = J::parse(data, nullptr, false);
  if (j.is_discarded()) throw TokenizerError(TokenizerErrc::invalidFile, path.filename().string() + " is not JSON");
  return j;
}

}  // namespace

std::vector<int> Tokenizer::Impl::encode(std::string_view input, bool addSpecialTokens) const {
  std::string owned;
  if (!unicode::valid(input)) {
    owned = unicode::lossy(input);
    input = owned;
  }
  std::vector<Segment> segments;
  splitAdded(added, rawMatcher, Segment{std::string(input), -1, true}, segments);
  if (normalizer || !normalizedMatcher.empty()) {
    std::vector<Segment> normalized;
    normalized.reserve(segments.size());
    for (auto& s : segments) {
      if (s.added < 0 && normalizer && !s.text.empty()) s.text = normalizer->normalize(std::move(s.text));
      splitAdded(added, normalizedMatcher, std::move(s), normalized);
    }
    segments = std::move(normalized);
  }
  std::vector<int> ids;
  ids.reserve(input.size() / 3 + 4);
  std::vector<Piece> pieces;
  for (auto& s : segments) {
    if (s.added >= 0) {
      ids.push_back(added[static_cast<std::size_t>(s.added)].id);
      continue;
    }
    if (s.text.empty()) continue;
    if (!preTokenizer) {
      model->tokenize(s.text, ids);
      continue;
    }
    // Metaspace's "first" scheme needs to know where a piece sits, so it never streams.
    if (preTokenizer->stream(s.text, [&](std::string_view word) { model->tokenize(word, ids); })) continue;
    pieces.clear();
    pieces.push_back({std::move(s.text), s.first});
    if (preTokenizer) preTokenizer->split(pieces);
    for (const auto& p : pieces) model->tokenize(p.text, ids);
  }
  if (addSpecialTokens && postProcessor) ids = postProcessor->process(std::move(ids));
  return ids;
}

std::optional<int> Tokenizer::Impl::tokenToId(std::string_view token) const {
  if (const auto it = addedByText.find(std::string(token)); it != addedByText.end())
    return added[static_cast<std::size_t>(it->second)].id;
  return model->tokenToId(token);
}

const std::string* Tokenizer::Impl::idToToken(int id) const {
  if (const auto it = addedById.find(id); it != addedById.end()) return &added[static_cast<std::size_t>(it->second)].content;
  return model->idToToken(id);
}

std::string Tokenizer::Impl::decode(std::span<const int> ids, bool skipSpecialTokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const int id : ids) {
    if (skipSpecialTokens)
      if (const auto it = addedById.find(id); it != addedById.end() && added[static_cast<std::size_t>(it->second)].special)
        continue;
    if (const std::string* t = idToToken(id)) tokens.push_back(*t);
  }
  std::string text;
  if (decoder) {
    decoder->decode(tokens);
    for (const auto& t : tokens) text += t;
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) text.push_back(' ');
      text += tokens[i];
    }
  }
  if (cleanUpSpaces) text = cleanUpTokenization(std::move(text));
  return unicode::lossy(text);
}

// ---- loading

Tokenizer::Tokenizer(Private, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::fromJson(const nlohmann::ordered_json& data, const nlohmann::ordered_json& config) {
  Json plain;
  try {
    plain = data;
  } catch (const nlohmann::json::exception& e) {
    throw TokenizerError(TokenizerErrc::invalidFile, e.what());
  }
  return load(plain, config);
}

std::shared_ptr<const Tokenizer> Tokenizer::load(const nlohmann::json& data, const nlohmann::ordered_json& config) {
  auto impl = std::make_unique<Impl>();
  try {
    if (!data.is_object()) invalid("tokenizer.json is not an object");
    if (!config.is_null() && !config.is_object()) invalid("tokenizer_config.json is not an object");
    impl->config = config;
    impl->normalizer = makeNormalizer(data.contains("normalizer") ? data["normalizer"] : Json());
    impl->preTokenizer = makePreTokenizer(data.contains("pre_tokenizer") ? data["pre_tokenizer"] : Json());
    if (!data.contains("model")) invalid("missing \"model\"");
    impl->model = makeModel(data["model"]);
    impl->postProcessor = makePostProcessor(data.contains("post_processor") ? data["post_processor"] : Json());
    impl->decoder = makeDecoder(data.contains("decoder") ? data["decoder"] : Json());

    const Json& addedTokens = data.contains("added_tokens") && !data["added_tokens"].is_null() ? data["added_tokens"]
                                                                                                 : Json::array();
    if (!addedTokens.is_array()) invalid("\"added_tokens\" is not a list");
    if (addedTokens.size() > kMaxVocabulary) throw TokenizerError(TokenizerErrc::limit, "too many added tokens");
    for (const auto& a : addedTokens) {
      AddedToken t;
      const long long id = intField(a, "id");
      if (id < 0 || id >= (1 << 24)) invalid("added token id out of range");
      t.id = static_cast<int>(id);
      t.content = stringField(a, "content");
      if (t.content.size() > kMaxTokenBytes) throw TokenizerError(TokenizerErrc::limit, "an added token is longer than 64 KiB");
      t.special = boolField(a, "special", false);
      t.lstrip = boolField(a, "lstrip", false);
      t.rstrip = boolField(a, "rstrip", false);
      t.singleWord = boolField(a, "single_word", false);
      t.normalized = boolField(a, "normalized", !t.special);
      const int index = static_cast<int>(impl->added.size());
      impl->addedByText.emplace(t.content, index);
      impl->addedById[t.id] = index;
      impl->added.push_back(std::move(t));
    }
    for (int i = 0; i < static_cast<int>(impl->added.size()); ++i) {
      const AddedToken& t = impl->added[static_cast<std::size_t>(i)];
      if (t.normalized && impl->normalizer) {
        impl->normalizedMatcher.add(impl->normalizer->normalize(t.content), i);
      } else {
        impl->rawMatcher.add(t.content, i);
      }
    }

    impl->bos = configToken(config, "bos_token");
    impl->eos = configToken(config, "eos_token");
    impl->unk = configToken(config, "unk_token");
    if (!impl->unk) impl->unk = impl->model->unknownToken();
    impl->cleanUpSpaces = boolField(config, "clean_up_tokenization_spaces", false);

    // Llama- and Gemma-style configurations decide themselves whether BOS and EOS are added.
    const std::string cls = config.is_object() ? optionalString(config, "tokenizer_class").value_or("") : "";
    if (isLlamaStyle(cls) && (config.contains("add_bos_token") || config.contains("add_eos_token"))) {
      std::vector<int> before, after;
      if (boolField(config, "add_bos_token", false) && impl->bos)
        if (const auto id = impl->tokenToId(*impl->bos)) before.push_back(*id);
      if (boolField(config, "add_eos_token", false) && impl->eos)
        if (const auto id = impl->tokenToId(*impl->eos)) after.push_back(*id);
      Json processor = {{"type", "TemplateProcessing"}, {"single", Json::array()}, {"special_tokens", Json::object()}};
      for (int id : before) {
        const std::string name = "bos" + std::to_string(id);
        processor["single"].push_back({{"SpecialToken", {{"id", name}, {"type_id", 0}}}});
        processor["special_tokens"][name] = {{"id", name}, {"ids", {id}}};
      }
      processor["single"].push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
      for (int id : after) {
        const std::string name = "eos" + std::to_string(id);
        processor["single"].push_back({{"SpecialToken", {{"id", name}, {"type_id", 0}}}});
        processor["special_tokens"][name] = {{"id", name}, {"ids", {id}}};
      }
      impl->postProcessor = makePostProcessor(processor);
    }
  } catch (const nlohmann::json::exception& e) {
    throw TokenizerError(TokenizerErrc::invalidFile, e.what());
  } catch (const std::bad_alloc&) {
    throw TokenizerError(TokenizerErrc::limit, "out of memory while loading");
  }
  return std::make_shared<const Tokenizer>(Private{}, std::move(impl));
}

std::shared_ptr<const Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder) {
  const Json data = parseFile<Json>(folder / "tokenizer.json");
  OrderedJson config;
  if (std::filesystem::exists(folder / "tokenizer_config.json"))
    config = parseFile<OrderedJson>(folder / "tokenizer_config.json");
  return load(data, config);
}

// ---- queries

std::vector<int> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  return impl_->encode(text, addSpecialTokens);
}

std::string Tokenizer::decode(std::span<const int> ids, bool skipSpecialTokens) const {
  return impl_->decode(ids, skipSpecialTokens);
}

std::optional<int> Tokenizer::tokenToId(std::string_view token) const { return impl_->tokenToId(token); }

std::optional<std::string> Tokenizer::idToToken(int id) const {
  if (const std::string* t = impl_->idToToken(id)) return *t;
  return std::nullopt;
}

std::optional<int> Tokenizer::bosTokenId() const { return impl_->bos ? impl_->tokenToId(*impl_->bos) : std::nullopt; }
std::optional<int> Tokenizer::eosTokenId() const { return impl_->eos ? impl_->tokenToId(*impl_->eos) : std::nullopt; }
std::optional<int> Tokenizer::unknownTokenId() const { return impl_->unk ? impl_->tokenToId(*impl_->unk) : std::nullopt; }
std::optional<std::string> Tokenizer::bosToken() const { return impl_->bos; }
std::optional<std::string> Tokenizer::eosToken() const { return impl_->eos; }
std::optional<std::string> Tokenizer::unknownToken() const { return impl_->unk; }

int Tokenizer::vocabularySize() const {
  int size = impl_->model->size();
  for (const auto& t : impl_->added) size = std::max(size, t.id + 1);
  return size;
}

std::vector<std::pair<int, std::string>> Tokenizer::addedTokens() const {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& t : impl_->added) out.emplace_back(t.id, t.content);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Tokenizer::tokenizerClass() const {
  const OrderedJson& c = impl_->config;
  if (c.is_object() && c.contains("tokenizer_class") && c["tokenizer_class"].is_string()) return c["tokenizer_class"].get<std::string>();
  return {};
}

}  // namespace platform::tokenizers
