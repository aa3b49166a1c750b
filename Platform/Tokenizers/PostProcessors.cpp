// Post-processors: the special tokens an encode adds around the sequence.

#include <limits>

#include "Platform/Tokenizers/Components.hpp"

namespace platform::tokenizers {

namespace {

// Ids placed before and after the sequence.
class Around final : public PostProcessor {
 public:
  Around(std::vector<int> before, std::vector<int> after) : before_(std::move(before)), after_(std::move(after)) {}
  std::vector<int> process(std::vector<int> ids) const override {
    if (before_.empty() && after_.empty()) return ids;
    std::vector<int> out;
    out.reserve(ids.size() + before_.size() + after_.size());
    out.insert(out.end(), before_.begin(), before_.end());
    out.insert(out.end(), ids.begin(), ids.end());
    out.insert(out.end(), after_.begin(), after_.end());
    return out;
  }

 private:
  std::vector<int> before_, after_;
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::vector<int> process(std::vector<int> ids) const override {
    for (const auto& p : parts_) ids = p->process(std::move(ids));
    return ids;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// A token id from the file: a whole number that fits an id, never converted from a float or cut.
int tokenId(const Json& v, const std::string& what) {
  if (!v.is_number_integer()) invalid(what + " is not an integer id");
  const long long id = v.get<long long>();
  if (id < 0 || id > std::numeric_limits<int>::max()) invalid(what + " is out of range");
  return static_cast<int>(id);
}

int pairId(const Json& j, const char* key) {
  const Json& pair = j.at(key);
  if (!pair.is_array() || pair.size() != 2) invalid(std::string(key) + " is not [token, id]");
  return tokenId(pair[1], key);
}

std::unique_ptr<PostProcessor> templateProcessing(const Json& j) {
  const Json& specials = j.contains("special_tokens") ? j["special_tokens"] : Json::object();
  auto special = [&](const std::string& name) {
    if (!specials.is_object() || !specials.contains(name)) invalid("template names unknown special token " + name);
    const Json& ids = specials[name].at("ids");
    if (!ids.is_array()) invalid("ids of special token " + name + " is not an array");
    std::vector<int> out;
    for (const auto& id : ids) out.push_back(tokenId(id, "id of special token " + name));
    return out;
  };
  std::vector<int> before, after;
  bool seenSequence = false;
  auto item = [&](const std::string& specialName) {
    const auto ids = special(specialName);
    auto& side = seenSequence ? after : before;
    side.insert(side.end(), ids.begin(), ids.end());
  };
  const Json& single = j.at("single");
  if (single.is_string()) {  // "[CLS] $A [SEP]"
    const auto& s = single.get_ref<const std::string&>();
    std::size_t at = 0;
    while (at < s.size()) {
      const std::size_t end = std::min(s.find(' ', at), s.size());
      std::string piece = s.substr(at, end - at);
      at = end + 1;
      if (piece.empty()) continue;
      if (piece[0] == '$') {
        seenSequence = true;
        continue;
      }
      if (const auto colon = piece.rfind(':'); colon != std::string::npos) piece.resize(colon);
      item(piece);
    }
  } else if (single.is_array()) {
    for (const auto& part : single) {
      if (part.contains("Sequence")) {
        seenSequence = true;
      } else if (part.contains("SpecialToken")) {
        item(stringField(part["SpecialToken"], "id"));
      } else {
        invalid("template piece is neither Sequence nor SpecialToken");
      }
    }
  } else {
    invalid("template single is neither a string nor a list");
  }
  return std::make_unique<Around>(std::move(before), std::move(after));
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const Json& j, int depth) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) invalid("post_processor is not an object");
  if (depth > kMaxNesting) throw TokenizerError(TokenizerErrc::limit, "post-processors nested too deeply");
  const std::string type = stringField(j, "type");
  if (type == "ByteLevel") return std::make_unique<Around>(std::vector<int>{}, std::vector<int>{});
  if (type == "TemplateProcessing") return templateProcessing(j);
  if (type == "RobertaProcessing" || type == "BertProcessing")
    return std::make_unique<Around>(std::vector<int>{pairId(j, "cls")}, std::vector<int>{pairId(j, "sep")});
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (const auto& p : j.at("processors"))
      if (auto made = makePostProcessor(p, depth + 1)) parts.push_back(std::move(made));
    return std::make_unique<Sequence>(std::move(parts));
  }
  throw TokenizerError(TokenizerErrc::unsupported, "post-processor type " + type);
}

}  // namespace platform::tokenizers
