// Decoders: turn the token texts of a decode back into the text.

#include "Platform/Tokenizers/Components.hpp"
#include "Platform/Tokenizers/Regex.hpp"
#include "Platform/Tokenizers/Unicode.hpp"

namespace platform::tokenizers {

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

class ByteLevel final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      const std::size_t mark = bytes.size();
      bool mapped = true;
      for (std::size_t i = 0; i < t.size() && mapped;) {
        const int b = charToByte(unicode::next(t, i));
        if (b < 0) {
          mapped = false;
        } else {
          bytes.push_back(static_cast<char>(b));
        }
      }
      if (!mapped) {  // not byte-level text (an added token): its own bytes
        bytes.resize(mark);
        bytes.append(t);
      }
    }
    tokens.assign(1, unicode::lossy(bytes));
  }
};

class Metaspace final : public Decoder {
 public:
  explicit Metaspace(const Json& j) : replacement_(stringField(j, "replacement", "\xE2\x96\x81")) {
    if (j.contains("prepend_scheme") && !j["prepend_scheme"].is_null()) {
      prefix_ = stringField(j, "prepend_scheme") != "never";
    } else {
      prefix_ = boolField(j, "add_prefix_space", true);
    }
  }
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      std::string out;
      std::size_t at = 0;
      for (std::size_t hit; (hit = t.find(replacement_, at)) != std::string::npos; at = hit + replacement_.size()) {
        out.append(t, at, hit - at);
        if (!(i == 0 && prefix_ && hit == 0)) out.push_back(' ');
      }
      out.append(t, at);
      t = std::move(out);
    }
  }

 private:
  std::string replacement_;
  bool prefix_ = true;
};

class WordPiece final : public Decoder {
 public:
  explicit WordPiece(const Json& j) : prefix_(stringField(j, "prefix", "##")), cleanup_(boolField(j, "cleanup", true)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        if (!prefix_.empty() && t.compare(0, prefix_.size(), prefix_) == 0) {
          t.erase(0, prefix_.size());
        } else {
          t.insert(0, 1, ' ');
        }
      }
    }
    if (cleanup_) {  // across token boundaries, as " ' " spans three tokens
      std::string all;
      for (const auto& t : tokens) all += t;
      tokens.assign(1, cleanUpTokenization(std::move(all)));
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class ByteFallback final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    auto flush = [&] {
      if (bytes.empty()) return;
      out.push_back(unicode::lossy(bytes));  // an incomplete sequence reads as U+FFFD
      bytes.clear();
    };
    for (auto& t : tokens) {
      if (const int b = byteToken(t); b >= 0) {
        bytes.push_back(static_cast<char>(b));
        continue;
      }
      flush();
      out.push_back(std::move(t));
    }
    flush();
    tokens = std::move(out);
  }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  static int byteToken(const std::string& t) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
    const int hi = hex(t[3]), lo = hex(t[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  }
};

class Fuse final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

class Strip final : public Decoder {
 public:
  explicit Strip(const Json& j)
      : content_(stringField(j, "content", " ")),
        start_(static_cast<std::size_t>(std::max<long long>(0, intField(j, "start", 0)))),
        stop_(static_cast<std::size_t>(std::max<long long>(0, intField(j, "stop", 0)))) {
    if (unicode::countChars(content_) != 1) invalid("Strip content must be one character");
  }
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::size_t begin = 0;
      for (std::size_t n = 0; n < start_ && t.compare(begin, content_.size(), content_) == 0; ++n) begin += content_.size();
      std::size_t end = t.size();
      for (std::size_t n = 0; n < stop_ && end >= begin + content_.size() &&
                              t.compare(end - content_.size(), content_.size(), content_) == 0;
           ++n)
        end -= content_.size();
      t = t.substr(begin, end - begin);
    }
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

class Replace final : public Decoder {
 public:
  explicit Replace(const Json& j) : content_(stringField(j, "content")) {
    const Json& pattern = j.at("pattern");
    if (pattern.contains("String")) {
      literal_ = pattern.at("String").get<std::string>();
    } else if (pattern.contains("Regex")) {
      regex_ = std::make_unique<Regex>(pattern.at("Regex").get<std::string>());
    } else {
      invalid("Replace pattern is neither String nor Regex");
    }
  }
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) t = regex_ ? regex_->replaceAll(t, content_) : replaceAll(t, literal_, content_);
  }

 private:
  std::string literal_, content_;
  std::unique_ptr<Regex> regex_;
};

class Ctc final : public Decoder {
 public:
  explicit Ctc(const Json& j)
      : pad_(stringField(j, "pad_token", "<pad>")),
        delimiter_(stringField(j, "word_delimiter_token", "|")),
        cleanup_(boolField(j, "cleanup", true)) {}
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string t = replaceAll(tokens[i], pad_, "");
      if (cleanup_) t = replaceAll(cleanUpTokenization(std::move(t)), delimiter_, " ");
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
  }

 private:
  std::string pad_, delimiter_;
  bool cleanup_;
};

class BpeSuffix final : public Decoder {
 public:
  explicit BpeSuffix(const Json& j) : suffix_(stringField(j, "suffix", "</w>")) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      tokens[i] = replaceAll(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
  }

 private:
  std::string suffix_;
};

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (const auto& p : parts_) p->decode(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

}  // namespace

std::string cleanUpTokenization(std::string text) {
  static const std::pair<const char*, const char*> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},       {" ,", ","},        {" ' ", "'"},   {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : kRules) text = replaceAll(text, from, to);
  return text;
}

std::unique_ptr<Decoder> makeDecoder(const Json& j, int depth) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) invalid("decoder is not an object");
  if (depth > kMaxNesting) throw TokenizerError(TokenizerErrc::limit, "decoders nested too deeply");
  const std::string type = stringField(j, "type");
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Metaspace") return std::make_unique<Metaspace>(j);
  if (type == "WordPiece") return std::make_unique<WordPiece>(j);
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "Strip") return std::make_unique<Strip>(j);
  if (type == "Replace") return std::make_unique<Replace>(j);
  if (type == "CTC") return std::make_unique<Ctc>(j);
  if (type == "BPEDecoder") return std::make_unique<BpeSuffix>(j);
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> parts;
    for (const auto& d : j.at("decoders"))
      if (auto made = makeDecoder(d, depth + 1)) parts.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(parts));
  }
  throw TokenizerError(TokenizerErrc::unsupported, "decoder type " + type);
}

}  // namespace platform::tokenizers
