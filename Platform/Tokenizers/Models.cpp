// Models: turn one pre-tokenized word into ids.

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_map>

#include "Platform/Tokenizers/Components.hpp"
#include "Platform/Tokenizers/Unicode.hpp"

namespace platform::tokenizers {

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocabulary = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

constexpr int kMaxId = 1 << 24;

// Vocabulary maps shared by the models: text -> id and id -> text. Each text is stored once; the
// lookup map holds views of it, so `reserve` must size the id space before any `add`.
struct Vocab {
  std::vector<std::string> tokens;
  std::vector<bool> present;
  std::deque<std::string> spare;  // texts of a second token given an id already taken
  std::unordered_map<std::string_view, int, StringHash, std::equal_to<>> ids;

  // `idSpace` is one past the largest id.
  void reserve(std::size_t count, std::size_t idSpace) {
    if (count > kMaxVocabulary) throw TokenizerError(TokenizerErrc::limit, "vocabulary has too many tokens");
    tokens.resize(idSpace);
    present.resize(idSpace);
    ids.reserve(count);
  }
  void add(std::string_view token, long long id) {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) invalid("token id " + std::to_string(id) + " out of range");
    if (token.size() > kMaxTokenBytes) throw TokenizerError(TokenizerErrc::limit, "a token is longer than 64 KiB");
    const auto i = static_cast<std::size_t>(id);
    std::string_view stored;
    if (!present[i]) {
      tokens[i] = token;
      present[i] = true;
      stored = tokens[i];
    } else {
      stored = spare.emplace_back(token);
    }
    ids.emplace(stored, static_cast<int>(id));
  }
  std::optional<int> find(std::string_view token) const {
    const auto it = ids.find(token);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  const std::string* text(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens.size() || !present[static_cast<std::size_t>(id)]) return nullptr;
    return &tokens[static_cast<std::size_t>(id)];
  }
};

Vocab readVocabObject(const Json& v) {
  if (!v.is_object()) invalid("model vocab is not an object");
  long long maxId = -1;
  for (const auto& [token, id] : v.items()) {
    if (!id.is_number_integer()) invalid("vocab id of " + token + " is not an integer");
    const long long i = id.get<long long>();
    if (i < 0 || i >= kMaxId) invalid("token id " + std::to_string(i) + " out of range");
    maxId = std::max(maxId, i);
  }
  Vocab vocab;
  vocab.reserve(v.size(), static_cast<std::size_t>(maxId + 1));
  for (const auto& [token, id] : v.items()) vocab.add(token, id.get<long long>());
  return vocab;
}

// Words already tokenized; bounded, and filled only until it is full.
class WordCache {
 public:
  explicit WordCache(std::size_t capacity) : capacity_(capacity) {}
  bool find(std::string_view word, std::vector<int>& out) const {
    std::shared_lock lock(mutex_);
    const auto it = map_.find(word);
    if (it == map_.end()) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  void store(std::string_view word, const int* ids, std::size_t n) const {
    if (word.size() > 64) return;  // long words are rare; keep the cache small
    std::unique_lock lock(mutex_);
    if (map_.size() >= capacity_) return;
    map_.emplace(std::string(word), std::vector<int>(ids, ids + n));
  }

 private:
  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<int>, StringHash, std::equal_to<>> map_;
};

class Bpe final : public Model {
 public:
  explicit Bpe(const Json& j) : cache_(200'000) {
    vocab_ = readVocabObject(j.at("vocab"));
    unk_ = optionalString(j, "unk_token");
    prefix_ = optionalString(j, "continuing_subword_prefix").value_or("");
    suffix_ = optionalString(j, "end_of_word_suffix").value_or("");
    fuseUnk_ = boolField(j, "fuse_unk", false);
    byteFallback_ = boolField(j, "byte_fallback", false);
    ignoreMerges_ = boolField(j, "ignore_merges", false);
    if (j.contains("dropout") && !j["dropout"].is_null() && j["dropout"].get<double>() > 0.0)
      throw TokenizerError(TokenizerErrc::unsupported, "BPE dropout");
    if (unk_) unkId_ = vocab_.find(*unk_);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      byteIds_[static_cast<std::size_t>(b)] = vocab_.find(name).value_or(-1);
    }
    readMerges(j.contains("merges") ? j["merges"] : Json::array());
  }

  void tokenize(std::string_view word, std::vector<int>& out) const override {
    if (word.empty()) return;
    if (ignoreMerges_)
      if (const auto id = vocab_.find(word)) {
        out.push_back(*id);
        return;
      }
    if (cache_.find(word, out)) return;
    const std::size_t start = out.size();
    mergeWord(word, out);
    cache_.store(word, out.data() + start, out.size() - start);
  }
  std::optional<int> tokenToId(std::string_view token) const override { return vocab_.find(token); }
  const std::string* idToToken(int id) const override { return vocab_.text(id); }
  int size() const override { return static_cast<int>(vocab_.tokens.size()); }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  static uint64_t key(int a, int b) { return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b); }

  void readMerges(const Json& merges) {
    if (!merges.is_array()) invalid("model merges is not an array");
    if (merges.size() > kMaxMerges) throw TokenizerError(TokenizerErrc::limit, "too many merges");
    merges_.reserve(merges.size());
    int rank = 0;
    std::string joined;
    for (const auto& m : merges) {
      std::string_view a, b;
      if (m.is_string()) {
        const std::string_view s = m.get_ref<const std::string&>();
        const auto space = s.find(' ');
        if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos)
          invalid("merge \"" + std::string(s) + "\" is not two tokens");
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get_ref<const std::string&>();
        b = m[1].get_ref<const std::string&>();
      } else {
        invalid("a merge is neither \"a b\" nor a pair");
      }
      joined.assign(a);
      joined.append(b.substr(b.compare(0, prefix_.size(), prefix_) == 0 ? prefix_.size() : 0));
      const auto ia = vocab_.find(a), ib = vocab_.find(b), ij = vocab_.find(joined);
      const int r = rank++;
      if (!ia || !ib || !ij) continue;  // a merge that can never apply
      merges_.emplace(key(*ia, *ib), std::make_pair(r, *ij));
    }
  }

  struct Symbol {
    int id;
    int prev, next;
  };

  void mergeWord(std::string_view word, std::vector<int>& out) const {
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    int pendingUnk = -1;
    auto pushSymbol = [&](int id) {
      const int n = static_cast<int>(symbols.size());
      symbols.push_back({id, n - 1, n + 1});
    };
    auto flushUnk = [&] {
      if (pendingUnk >= 0) pushSymbol(pendingUnk);
      pendingUnk = -1;
    };
    std::string buffer;
    for (std::size_t i = 0; i < word.size();) {
      const std::size_t at = i;
      unicode::next(word, i);
      std::string_view s = word.substr(at, i - at);
      if ((at != 0 && !prefix_.empty()) || (i == word.size() && !suffix_.empty())) {
        buffer.assign(at != 0 ? prefix_ : std::string());
        buffer.append(s);
        if (i == word.size()) buffer.append(suffix_);
        s = buffer;
      }
      if (const auto id = vocab_.find(s)) {
        flushUnk();
        pushSymbol(*id);
        continue;
      }
      if (byteFallback_) {
        bool all = true;
        for (unsigned char b : s) all = all && byteIds_[b] >= 0;
        if (all) {
          flushUnk();
          for (unsigned char b : s) pushSymbol(byteIds_[b]);
          continue;
        }
      }
      if (unkId_) {
        if (!(pendingUnk >= 0 && fuseUnk_)) flushUnk();
        pendingUnk = *unkId_;
      }
    }
    flushUnk();
    if (symbols.empty()) return;
    symbols.back().next = -1;

    struct Candidate {
      int rank, left, right, leftId, rightId, merged;
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int left) {
      if (left < 0) return;
      const int right = symbols[static_cast<std::size_t>(left)].next;
      if (right < 0) return;
      const auto it = merges_.find(key(symbols[static_cast<std::size_t>(left)].id, symbols[static_cast<std::size_t>(right)].id));
      if (it == merges_.end()) return;
      queue.push({it->second.first, left, right, symbols[static_cast<std::size_t>(left)].id,
                  symbols[static_cast<std::size_t>(right)].id, it->second.second});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);
    while (!queue.empty()) {
      const Candidate c = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<std::size_t>(c.left)];
      if (left.id != c.leftId || left.next != c.right) continue;
      Symbol& right = symbols[static_cast<std::size_t>(c.right)];
      if (right.id != c.rightId) continue;
      left.id = c.merged;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = c.left;
      right.id = -1;  // gone
      right.prev = right.next = -2;
      consider(left.prev);
      consider(c.left);
    }
    for (int i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) out.push_back(symbols[static_cast<std::size_t>(i)].id);
  }

  Vocab vocab_;
  std::unordered_map<uint64_t, std::pair<int, int>> merges_;  // (left, right) -> (rank, merged id)
  std::optional<std::string> unk_;
  std::optional<int> unkId_;
  std::string prefix_, suffix_;
  bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
  std::array<int, 256> byteIds_{};
  WordCache cache_;
};

// Byte trie over the pieces of a Unigram vocabulary.
class Trie {
 public:
  Trie() : nodes_(1) {}
  void insert(std::string_view key, int id) {
    int n = 0;
    for (unsigned char c : key) {
      const int child = find(n, c);
      if (child >= 0) {
        n = child;
      } else {
        nodes_.push_back({});
        const int made = static_cast<int>(nodes_.size()) - 1;
        nodes_[static_cast<std::size_t>(n)].children.emplace_back(c, made);
        n = made;
      }
    }
    nodes_[static_cast<std::size_t>(n)].id = id;
  }
  // Calls `f(length, id)` for every key that prefixes `text`.
  template <class F>
  void prefixes(std::string_view text, F f) const {
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      n = find(n, static_cast<unsigned char>(text[i]));
      if (n < 0) return;
      if (nodes_[static_cast<std::size_t>(n)].id >= 0) f(i + 1, nodes_[static_cast<std::size_t>(n)].id);
    }
  }

 private:
  struct Node {
    int id = -1;
    std::vector<std::pair<unsigned char, int>> children;
  };
  int find(int n, unsigned char c) const {
    for (const auto& [label, child] : nodes_[static_cast<std::size_t>(n)].children)
      if (label == c) return child;
    return -1;
  }
  std::vector<Node> nodes_;
};

class Unigram final : public Model {
 public:
  explicit Unigram(const Json& j) {
    const Json& v = j.at("vocab");
    if (!v.is_array()) invalid("Unigram vocab is not an array");
    if (v.size() > kMaxVocabulary) throw TokenizerError(TokenizerErrc::limit, "vocabulary has too many tokens");
    scores_.reserve(v.size());
    vocab_.reserve(v.size(), v.size());
    double minScore = std::numeric_limits<double>::max();
    for (const auto& entry : v) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
        invalid("a Unigram vocab entry is not [piece, score]");
      const int id = static_cast<int>(scores_.size());
      const auto& piece = entry[0].get_ref<const std::string&>();
      const double score = entry[1].get<double>();
      if (!std::isfinite(score)) invalid("a Unigram score is not finite");
      vocab_.add(piece, id);
      scores_.push_back(score);
      minScore = std::min(minScore, score);
      if (!piece.empty()) trie_.insert(piece, id);
    }
    if (j.contains("unk_id") && !j["unk_id"].is_null()) {
      const long long u = intField(j, "unk_id");
      if (u < 0 || u >= static_cast<long long>(scores_.size())) invalid("Unigram unk_id out of range");
      unkId_ = static_cast<int>(u);
    }
    byteFallback_ = boolField(j, "byte_fallback", false);
    unkScore_ = (scores_.empty() ? 0.0 : minScore) - 10.0;
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      byteIds_[static_cast<std::size_t>(b)] = vocab_.find(name).value_or(-1);
    }
  }

  void tokenize(std::string_view word, std::vector<int>& out) const override {
    if (word.empty()) return;
    struct Node {
      int id = -1;
      double score = 0;
      long long start = -1;
    };
    std::vector<Node> best(word.size() + 1);
    best[0].start = 0;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t charLen = unicode::length(word, at);
      if (best[at].start < 0 && at != 0) {  // not reachable (inside a character)
        at += charLen;
        continue;
      }
      const double base = best[at].score;
      bool single = false;
      trie_.prefixes(word.substr(at), [&](std::size_t len, int id) {
        Node& target = best[at + len];
        const double candidate = base + scores_[static_cast<std::size_t>(id)];
        if (target.start < 0 || candidate > target.score) target = {id, candidate, static_cast<long long>(at)};
        if (len == charLen) single = true;
      });
      if (!single) {
        Node& target = best[at + charLen];
        const double candidate = base + unkScore_;
        if (target.start < 0 || candidate > target.score) target = {unkId_.value_or(-1), candidate, static_cast<long long>(at)};
      }
      at += charLen;
    }
    // Walk back; runs of unknown pieces fuse into one.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    constexpr std::size_t kNone = SIZE_MAX;
    std::size_t unknownEnd = kNone, unknownStart = 0;
    for (std::size_t end = word.size(); end > 0;) {
      const Node& n = best[end];
      const auto start = static_cast<std::size_t>(n.start);
      if (unkId_ && n.id == *unkId_) {
        if (unknownEnd == kNone) unknownEnd = end;
        unknownStart = start;
      } else {
        if (unknownEnd != kNone) pieces.emplace_back(unknownStart, unknownEnd);
        unknownEnd = kNone;
        pieces.emplace_back(start, end);
      }
      end = start;
    }
    if (unknownEnd != kNone) pieces.emplace_back(unknownStart, unknownEnd);
    std::reverse(pieces.begin(), pieces.end());
    for (const auto& [b, e] : pieces) {
      const std::string_view s = word.substr(b, e - b);
      if (const auto id = vocab_.find(s)) {
        out.push_back(*id);
        continue;
      }
      if (byteFallback_) {
        bool all = true;
        for (unsigned char c : s) all = all && byteIds_[c] >= 0;
        if (all) {
          for (unsigned char c : s) out.push_back(byteIds_[c]);
          continue;
        }
      }
      if (unkId_) out.push_back(*unkId_);
    }
  }
  std::optional<int> tokenToId(std::string_view token) const override { return vocab_.find(token); }
  const std::string* idToToken(int id) const override { return vocab_.text(id); }
  int size() const override { return static_cast<int>(vocab_.tokens.size()); }
  std::optional<std::string> unknownToken() const override {
    if (!unkId_) return std::nullopt;
    return *vocab_.text(*unkId_);
  }

 private:
  Vocab vocab_;
  std::vector<double> scores_;
  Trie trie_;
  std::optional<int> unkId_;
  bool byteFallback_ = false;
  double unkScore_ = 0;
  std::array<int, 256> byteIds_{};
};

class WordPiece final : public Model {
 public:
  explicit WordPiece(const Json& j) {
    vocab_ = readVocabObject(j.at("vocab"));
    unk_ = stringField(j, "unk_token", "[UNK]");
    prefix_ = stringField(j, "continuing_subword_prefix", "##");
    maxChars_ = static_cast<std::size_t>(std::max<long long>(0, intField(j, "max_input_chars_per_word", 100)));
    unkId_ = vocab_.find(unk_);
  }
  void tokenize(std::string_view word, std::vector<int>& out) const override {
    if (word.empty()) return;
    const std::size_t mark = out.size();
    auto unknown = [&] {
      out.resize(mark);
      if (unkId_) out.push_back(*unkId_);
    };
    if (unicode::countChars(word) > maxChars_) return unknown();
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      std::optional<int> found;
      while (start < end) {
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(word.substr(start, end - start));
        if ((found = vocab_.find(candidate))) break;
        // Drop the last character.
        std::size_t last = end - 1;
        while (last > start && (static_cast<unsigned char>(word[last]) & 0xC0) == 0x80) --last;
        end = last;
      }
      if (!found) return unknown();
      out.push_back(*found);
      start = end;
    }
  }
  std::optional<int> tokenToId(std::string_view token) const override { return vocab_.find(token); }
  const std::string* idToToken(int id) const override { return vocab_.text(id); }
  int size() const override { return static_cast<int>(vocab_.tokens.size()); }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  Vocab vocab_;
  std::string unk_, prefix_;
  std::optional<int> unkId_;
  std::size_t maxChars_ = 100;
};

}  // namespace

std::unique_ptr<Model> makeModel(const Json& j) {
  if (!j.is_object()) invalid("model is not an object");
  std::string type = optionalString(j, "type").value_or("");
  if (type.empty()) {
    if (j.contains("merges")) {
      type = "BPE";
    } else if (j.contains("vocab") && j["vocab"].is_array()) {
      type = "Unigram";
    } else {
      type = "WordPiece";
    }
  }
  if (type == "BPE") return std::make_unique<Bpe>(j);
  if (type == "Unigram") return std::make_unique<Unigram>(j);
  if (type == "WordPiece") return std::make_unique<WordPiece>(j);
  throw TokenizerError(TokenizerErrc::unsupported, "model type " + type);
}

}  // namespace platform::tokenizers
