#include "ParlanceCommon/Tools/ToolCall.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace parlance {

using Json = nlohmann::ordered_json;

ToolCall::Function::Function(std::string n, const Json& args) : name(std::move(n)) {
  if (args.is_object())
    for (const auto& [k, v] : args.items()) arguments[k] = JSONValue::from(v);
}

Json ToolCall::toJson() const {
  Json args = Json::object();
  for (const auto& [k, v] : function.arguments) args[k] = v.anyValue();
  return {{"function", {{"name", function.name}, {"arguments", args}}}};
}

std::optional<ToolCall> ToolCall::fromJson(const Json& json) {
  if (!json.is_object() || !json.contains("function")) return std::nullopt;
  const auto& f = json["function"];
  if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("arguments") ||
      !f["arguments"].is_object())
    return std::nullopt;
  return ToolCall{Function(f["name"].get<std::string>(), f["arguments"])};
}

namespace toolcall_detail {
std::optional<nlohmann::ordered_json> jsonReading(std::string_view s);
std::optional<int64_t> integerReading(std::string_view s);
std::optional<nlohmann::ordered_json> floatingReading(std::string_view s);
}  // namespace toolcall_detail

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<int64_t> toolcall_detail::integerReading(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string text(s.front() == '+' ? s.substr(1) : s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Json> toolcall_detail::floatingReading(std::string_view s) {
  if (s.empty() || isSpace(s.front())) return std::nullopt;
  std::string text(s);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (std::isfinite(v) && std::floor(v) == v && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18)
    return Json(static_cast<int64_t>(v));
  return Json(v);
}

std::optional<Json> toolcall_detail::jsonReading(std::string_view s) {
  Json j = Json::parse(s, nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_object())) return std::nullopt;
  return j;
}

namespace {
using namespace toolcall_detail;

const Json* findFunction(std::string_view funcName, const std::optional<std::vector<ToolSpec>>& tools,
                         const std::function<bool(const Json&)>& accept) {
  if (!tools) return nullptr;
  for (const auto& tool : *tools) {
    if (!tool.is_object() || !tool.contains("function")) continue;
    const auto& f = tool["function"];
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>() != funcName)
      continue;
    if (accept(f)) return &f;
  }
  return nullptr;
}

}  // namespace

Json getParameterConfig(std::string_view funcName, const std::optional<std::vector<ToolSpec>>& tools) {
  auto hasProps = [](const Json& f) {
    return f.contains("parameters") && f["parameters"].is_object() && f["parameters"].contains("properties") &&
           f["parameters"]["properties"].is_object();
  };
  if (auto f = findFunction(funcName, tools, hasProps)) return (*f)["parameters"]["properties"];
  return Json::object();
}

std::optional<std::string> getParameterType(std::string_view funcName, std::string_view paramName,
                                            const std::optional<std::vector<ToolSpec>>& tools) {
  std::string key(paramName);
  auto hasType = [&](const Json& f) {
    if (!f.contains("parameters") || !f["parameters"].is_object()) return false;
    const auto& p = f["parameters"];
    if (!p.contains("properties") || !p["properties"].is_object() || !p["properties"].contains(key)) return false;
    const auto& prop = p["properties"][key];
    return prop.is_object() && prop.contains("type") && prop["type"].is_string();
  };
  if (auto f = findFunction(funcName, tools, hasType))
    return (*f)["parameters"]["properties"][key]["type"].get<std::string>();
  return std::nullopt;
}

std::string extractName(std::string_view text) {
  auto s = trimSpaces(text);
  if (!s.empty() && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    if (s.size() == 1) return {};
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

Json convertParameterValue(const std::string& value, std::string_view paramName, std::string_view funcName,
                           const std::optional<std::vector<ToolSpec>>& tools) {
  auto declared = getParameterType(funcName, paramName, tools);
  if (!declared) return value;
  std::string t = lower(*declared);
  if (t == "string" || t == "str" || t == "text" || t == "varchar" || t == "char" || t == "enum") return value;
  if (startsWith(t, "int") || startsWith(t, "uint") || startsWith(t, "long") || startsWith(t, "short") ||
      startsWith(t, "unsigned")) {
    if (auto v = integerReading(value)) return *v;
    return value;
  }
  if (startsWith(t, "num") || startsWith(t, "float")) {
    if (auto v = floatingReading(value)) return *v;
    return value;
  }
  if (t == "boolean" || t == "bool" || t == "binary") return lower(value) == "true";
  if (t == "object" || t == "array" || startsWith(t, "dict") || startsWith(t, "list")) {
    if (auto v = jsonReading(value)) return *v;
    return value;
  }
  return value;
}

// ---- parsers

std::optional<ToolCall> JSONToolCallParser::parse(std::string_view content, const std::optional<std::vector<ToolSpec>>&) const {
  std::string_view text = content;
  if (auto p = text.find(start_); p != std::string_view::npos) text = text.substr(p + start_.size());
  if (auto p = text.find(end_); p != std::string_view::npos) text = text.substr(0, p);
  Json j = Json::parse(trim(text), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("arguments") ||
      !j["arguments"].is_object())
    return std::nullopt;
  return ToolCall{ToolCall::Function(j["name"].get<std::string>(), j["arguments"])};
}

namespace {

// One keyword argument at `p`: name, spaces, "=", spaces, then a quoted or a bare value.
std::optional<std::pair<std::pair<std::string, std::string>, size_t>> keywordAt(std::string_view s, size_t p) {
  size_t i = p;
  while (i < s.size() && isWord(s[i])) ++i;
  if (i == p) return std::nullopt;
  std::string name(s.substr(p, i - p));
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  ++i;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '\'' || s[i] == '"') {
    char q = s[i];
    size_t j = i + 1;
    while (j < s.size() && s[j] != q) j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
    if (j < s.size() && s[j] == q) return std::make_pair(std::make_pair(name, std::string(s.substr(i, j + 1 - i))), j + 1);
  }
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != ')') ++j;
  if (j == i) return std::nullopt;
  return std::make_pair(std::make_pair(name, std::string(s.substr(i, j - i))), j);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t p = 0;
  while (true) {
    size_t q = s.find(from, p);
    out.append(s.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) return out;
    out.append(to);
    p = q + from.size();
  }
}

}  // namespace

std::optional<ToolCall> PythonicToolCallParser::parse(std::string_view content,
                                                      const std::optional<std::vector<ToolSpec>>& tools) const {
  std::string_view text = content;
  if (start_)
    if (auto p = text.find(*start_); p != std::string_view::npos) text = text.substr(p + start_->size());
  if (end_)
    if (auto p = text.find(*end_); p != std::string_view::npos) text = text.substr(0, p);
  text = trim(text);
  // The first word directly followed by "(" that has a ")" after it.
  size_t i = 0;
  while (i < text.size()) {
    if (!isWord(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && isWord(text[j])) ++j;
    if (j < text.size() && text[j] == '(') {
      size_t close = text.find(')', j + 1);
      if (close != std::string_view::npos) {
        std::string name(text.substr(i, j - i));
        std::string_view args = text.substr(j + 1, close - j - 1);
        Json arguments = Json::object();
        size_t p = 0;
        while (p < args.size()) {
          auto m = keywordAt(args, p);
          if (!m) {
            ++p;
            continue;
          }
          auto [kv, next] = *m;
          std::string raw(trimSpaces(kv.second));
          if (raw.size() >= 2 && ((raw.front() == '\'' && raw.back() == '\'') || (raw.front() == '"' && raw.back() == '"')))
            raw = raw.substr(1, raw.size() - 2);
          raw = replaceAll(replaceAll(replaceAll(raw, "\\'", "'"), "\\\"", "\""), "\\\\", "\\");
          arguments[kv.first] = convertParameterValue(raw, kv.first, name, tools);
          p = next;
        }
        return ToolCall{ToolCall::Function(name, arguments)};
      }
      return std::nullopt;
    }
    i = j;
  }
  return std::nullopt;
}

std::optional<ToolCall> XMLFunctionParser::parse(std::string_view content,
                                                 const std::optional<std::vector<ToolSpec>>& tools) const {
  static constexpr std::string_view open = "<function=", close = "</function>";
  size_t start = content.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = content.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = content.substr(start, end + close.size() - start);
  size_t nameEnd = block.find('>', open.size());
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::string name(block.substr(open.size(), nameEnd - open.size()));
  std::string_view body = block.substr(nameEnd + 1);
  Json arguments = Json::object();
  size_t p = 0;
  while (true) {
    size_t ps = body.find("<parameter=", p);
    if (ps == std::string_view::npos) break;
    size_t gt = body.find('>', ps + 11);
    if (gt == std::string_view::npos) break;
    size_t pe = body.find("</parameter>", gt + 1);
    if (pe == std::string_view::npos) break;
    std::string key(body.substr(ps + 11, gt - ps - 11));
    std::string value(body.substr(gt + 1, pe - gt - 1));
    if (!value.empty() && value.front() == '\n') value.erase(0, 1);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    arguments[key] = convertParameterValue(value, key, name, tools);
    p = pe + 12;
  }
  return ToolCall{ToolCall::Function(name, arguments)};
}

// ---- formats

std::string_view rawValue(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json: return "json";
    case ToolCallFormat::lfm2: return "lfm2";
    case ToolCallFormat::xmlFunction: return "xml_function";
    case ToolCallFormat::glm4: return "glm4";
    case ToolCallFormat::gemma: return "gemma";
    case ToolCallFormat::kimiK2: return "kimi_k2";
    case ToolCallFormat::minimaxM2: return "minimax_m2";
  }
  return "json";
}

std::vector<ToolCallFormat> allToolCallFormats() {
  return {ToolCallFormat::json, ToolCallFormat::lfm2, ToolCallFormat::xmlFunction, ToolCallFormat::glm4,
          ToolCallFormat::gemma, ToolCallFormat::kimiK2, ToolCallFormat::minimaxM2};
}

std::optional<ToolCallFormat> toolCallFormat(std::string_view raw) {
  for (auto f : allToolCallFormats())
    if (rawValue(f) == raw) return f;
  return std::nullopt;
}

std::optional<ToolCallFormat> inferToolCallFormat(std::string_view modelType) {
  std::string t = lower(modelType);
  if (startsWith(t, "lfm2")) return ToolCallFormat::lfm2;
  if (startsWith(t, "glm4")) return ToolCallFormat::glm4;
  if (t == "gemma") return ToolCallFormat::gemma;
  return std::nullopt;
}

std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::lfm2: return std::make_unique<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
    case ToolCallFormat::xmlFunction: return std::make_unique<XMLFunctionParser>();
    case ToolCallFormat::glm4: return std::make_unique<GLM4ToolCallParser>();
    case ToolCallFormat::gemma: return std::make_unique<GemmaFunctionParser>();
    case ToolCallFormat::kimiK2: return std::make_unique<KimiK2ToolCallParser>();
    case ToolCallFormat::minimaxM2: return std::make_unique<MiniMaxM2ToolCallParser>();
  }
  return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>");
}

// ---- streaming detection

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, std::optional<std::vector<ToolSpec>> tools)
    : parser_(createParser(format)), tools_(std::move(tools)) {}

std::optional<std::string> ToolCallProcessor::processChunk(std::string_view chunk) {
  if (parser_->startTag() && parser_->endTag()) return processTagged(chunk);
  return processInline(chunk);
}

std::optional<std::string> ToolCallProcessor::processInline(std::string_view chunk) {
  buffer_ += chunk;
  auto call = parser_->parse(buffer_, tools_);
  if (!call) return std::string(chunk);
  // Keep what follows the block that was parsed: it may already begin the next block, and it is
  // passed on as text like every other inline piece.
  static constexpr std::string_view blockEnd = "</function>";
  bool xml = dynamic_cast<const XMLFunctionParser*>(parser_.get()) != nullptr;
  while (call) {
    toolCalls.push_back(std::move(*call));
    size_t end = xml ? buffer_.find(blockEnd, buffer_.find("<function=")) : std::string::npos;
    if (end == std::string::npos) {
      buffer_.clear();
      return std::nullopt;
    }
    buffer_.erase(0, end + blockEnd.size());
    call = parser_->parse(buffer_, tools_);
  }
  if (buffer_.empty()) return std::nullopt;
  // The block ended inside this piece, so what is left lies within it.
  return buffer_.size() <= chunk.size() ? std::optional<std::string>(buffer_) : std::optional<std::string>(std::string(chunk));
}

std::optional<std::string> ToolCallProcessor::processTagged(std::string_view chunk) {
  const std::string start = *parser_->startTag();
  const std::string end = *parser_->endTag();
  if (start.empty()) return std::string(chunk);
  const char c = start.front();
  if (state_ == State::normal && chunk.find(c) == std::string_view::npos) return std::string(chunk);
  buffer_ += chunk;
  std::string out;
  if (state_ != State::collectingToolCall) {
    if (state_ == State::normal) {
      size_t p = buffer_.find(c);
      out = buffer_.substr(0, p);
      buffer_.erase(0, p);
      state_ = State::potentialToolCall;
    }
    size_t common = std::min(buffer_.size(), start.size());
    if (buffer_.compare(0, common, start, 0, common) != 0) {
      // Not a start tag after all: pass on its first character and look again at the rest,
      // which may hold the real start tag.
      state_ = State::normal;
      std::string held = std::move(buffer_);
      buffer_.clear();
      out += held.front();
      if (auto rest = processTagged(std::string_view(held).substr(1))) out += *rest;
      return out.empty() ? std::nullopt : std::optional<std::string>(out);
    }
    if (buffer_.size() < start.size()) return out.empty() ? std::nullopt : std::optional<std::string>(out);
    state_ = State::collectingToolCall;
  }
  size_t e = buffer_.find(end, start.size());
  if (e == std::string::npos) return out.empty() ? std::nullopt : std::optional<std::string>(out);
  std::string callText = buffer_.substr(0, e + end.size());
  std::string trailing = buffer_.substr(e + end.size());
  state_ = State::normal;
  buffer_.clear();
  if (auto call = parser_->parse(callText, tools_)) toolCalls.push_back(std::move(*call));
  else out += callText;  // what the model wrote is kept as text when it is not a valid call
  if (!trailing.empty()) {
    if (trailing.find(c) != std::string::npos) {
      if (auto r = processTagged(trailing)) out += *r;
    } else {
      out += trailing;
    }
  }
  return out.empty() ? std::nullopt : std::optional<std::string>(out);
}

std::optional<std::string> ToolCallProcessor::flush() {
  if (!(parser_->startTag() && parser_->endTag())) {
    buffer_.clear();  // inline detection has passed every piece on already
    return std::nullopt;
  }
  state_ = State::normal;
  if (buffer_.empty()) return std::nullopt;
  std::string held = std::move(buffer_);
  buffer_.clear();
  return held;
}

}  // namespace parlance
