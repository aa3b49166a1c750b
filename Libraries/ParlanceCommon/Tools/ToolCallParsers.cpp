// The model-family tool-call parsers and conversion by type set.

#include <algorithm>
#include <set>

#include "ParlanceCommon/Tools/ToolCall.hpp"

namespace parlance {

namespace toolcall_detail {
std::optional<nlohmann::ordered_json> jsonReading(std::string_view s);
std::optional<int64_t> integerReading(std::string_view s);
std::optional<nlohmann::ordered_json> floatingReading(std::string_view s);
}  // namespace toolcall_detail

using Json = nlohmann::ordered_json;
using namespace toolcall_detail;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string removeAll(std::string s, const std::string& what) {
  if (what.empty()) return s;
  std::string out;
  size_t p = 0;
  while (true) {
    size_t q = s.find(what, p);
    out.append(s, p, q == std::string::npos ? std::string::npos : q - p);
    if (q == std::string::npos) return out;
    p = q + what.size();
  }
}

std::string stripTags(std::string_view content, const ToolCallParser& parser) {
  std::string s(content);
  if (auto t = parser.startTag()) s = removeAll(s, *t);
  if (auto t = parser.endTag()) s = removeAll(s, *t);
  return s;
}

}  // namespace

std::optional<ToolCall> GLM4ToolCallParser::parse(std::string_view content,
                                                  const std::optional<std::vector<ToolSpec>>& tools) const {
  std::string text = trim(stripTags(content, *this));
  size_t first = text.find("<arg_key>");
  if (first == std::string::npos) return std::nullopt;
  std::string name = trim(std::string_view(text).substr(0, first));
  if (name.empty()) return std::nullopt;
  Json arguments = Json::object();
  size_t p = 0;
  while (true) {
    size_t ks = text.find("<arg_key>", p);
    if (ks == std::string::npos) break;
    size_t ke = text.find("</arg_key>", ks + 9);
    if (ke == std::string::npos) break;
    size_t vs = text.find("<arg_value>", ke + 10);
    if (vs == std::string::npos) break;
    size_t ve = text.find("</arg_value>", vs + 11);
    if (ve == std::string::npos) break;
    std::string key = trim(std::string_view(text).substr(ks + 9, ke - ks - 9));
    std::string value = trim(std::string_view(text).substr(vs + 11, ve - vs - 11));
    auto type = getParameterType(name, key, tools);
    if (type && *type == "string") arguments[key] = value;
    else if (auto j = jsonReading(value)) arguments[key] = *j;
    else arguments[key] = value;
    p = ve + 12;
  }
  return ToolCall{ToolCall::Function(name, arguments)};
}

std::optional<ToolCall> GemmaFunctionParser::parse(std::string_view content, const std::optional<std::vector<ToolSpec>>&) const {
  std::string text = stripTags(content, *this);
  size_t call = text.find("call:");
  if (call == std::string::npos) return std::nullopt;
  std::string kept = text.substr(call + 5);
  size_t open = kept.find('{');
  if (open == std::string::npos || open == 0) return std::nullopt;
  std::string name = kept.substr(0, open);
  size_t close = kept.rfind('}');
  if (close == std::string::npos || close <= open) return std::nullopt;
  std::string body = kept.substr(open + 1, close - open - 1);
  Json arguments = Json::object();
  while (!body.empty()) {
    size_t colon = body.find(':');
    if (colon == std::string::npos) break;
    std::string key = body.substr(0, colon);
    std::string rest = body.substr(colon + 1);
    if (rest.compare(0, escapeMarker_.size(), escapeMarker_) == 0) {
      rest.erase(0, escapeMarker_.size());
      size_t end = rest.find(escapeMarker_);
      if (end == std::string::npos) break;
      arguments[key] = rest.substr(0, end);
      body = rest.substr(end + escapeMarker_.size());
      if (!body.empty() && body.front() == ',') body.erase(0, 1);
    } else {
      size_t comma = rest.find(',');
      std::string value = rest.substr(0, comma);
      body = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
      if (auto j = jsonReading(value)) arguments[key] = *j;
      else arguments[key] = value;
    }
  }
  return ToolCall{ToolCall::Function(name, arguments)};
}

std::optional<ToolCall> KimiK2ToolCallParser::parse(std::string_view content, const std::optional<std::vector<ToolSpec>>&) const {
  std::string text = removeAll(removeAll(stripTags(content, *this), "<|tool_call_begin|>"), "<|tool_call_end|>");
  text = trim(text);
  static const std::string marker = "<|tool_call_argument_begin|>";
  size_t m = text.find(marker);
  if (m == std::string::npos) return std::nullopt;
  std::string head = trim(std::string_view(text).substr(0, m));
  size_t colon = head.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string id = trim(std::string_view(head).substr(0, colon));
  std::string name;
  if (id.rfind("functions.", 0) == 0) name = id.substr(10);
  else if (auto dot = id.find('.'); dot != std::string::npos) name = id.substr(dot + 1);
  else name = id;
  if (name.empty()) return std::nullopt;
  auto args = jsonReading(trim(std::string_view(text).substr(m + marker.size())));
  if (!args || !args->is_object()) return std::nullopt;
  return ToolCall{ToolCall::Function(name, *args)};
}

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(std::string_view content,
                                                       const std::optional<std::vector<ToolSpec>>& tools) const {
  std::string text = trim(stripTags(content, *this));
  static const std::string invoke = "<invoke name=", invokeEnd = "</invoke>";
  size_t s = text.find(invoke), e = text.find(invokeEnd);
  if (s == std::string::npos || e == std::string::npos || e < s + invoke.size()) return std::nullopt;
  std::string body = text.substr(s + invoke.size(), e - s - invoke.size());
  size_t gt = body.find('>');
  if (gt == std::string::npos) return std::nullopt;
  std::string name = extractName(std::string_view(body).substr(0, gt));
  if (name.empty()) return std::nullopt;
  Json config = getParameterConfig(name, tools);
  Json arguments = Json::object();
  size_t p = gt + 1;
  while (true) {
    size_t ps = body.find("<parameter name=", p);
    if (ps == std::string::npos) break;
    size_t pg = body.find('>', ps + 16);
    if (pg == std::string::npos) break;
    size_t pe = body.find("</parameter>", pg + 1);
    if (pe == std::string::npos) break;
    std::string key = extractName(std::string_view(body).substr(ps + 16, pg - ps - 16));
    std::string value = trimSpaces(std::string_view(body).substr(pg + 1, pe - pg - 1));
    if (!value.empty() && value.front() == '\n') value.erase(0, 1);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    std::optional<Json> schema;
    if (config.contains(key) && config[key].is_object()) schema = config[key];
    arguments[key] = convertValueWithTypes(value, extractTypesFromSchema(schema));
    p = pe + 12;
  }
  return ToolCall{ToolCall::Function(name, arguments)};
}

namespace {

void collectTypes(const Json& schema, std::set<std::string>& types, int depth) {
  if (depth > 32 || !schema.is_object()) return;
  if (schema.contains("type")) {
    const auto& t = schema["type"];
    if (t.is_string()) types.insert(t.get<std::string>());
    else if (t.is_array())
      for (const auto& e : t)
        if (e.is_string()) types.insert(e.get<std::string>());
  }
  if (schema.contains("enum") && schema["enum"].is_array()) {
    for (const auto& e : schema["enum"]) {
      if (e.is_null()) types.insert("null");
      else if (e.is_boolean()) types.insert("boolean");
      else if (e.is_number_integer()) types.insert("integer");
      else if (e.is_number_float()) types.insert("number");
      else if (e.is_string()) types.insert("string");
      else if (e.is_array()) types.insert("array");
      else if (e.is_object()) types.insert("object");
    }
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    if (!schema.contains(key) || !schema[key].is_array()) continue;
    for (const auto& sub : schema[key]) {
      if (!sub.is_object()) continue;
      std::set<std::string> subTypes;
      collectTypes(sub, subTypes, depth + 1);
      if (subTypes.empty()) subTypes.insert("string");
      types.insert(subTypes.begin(), subTypes.end());
    }
  }
}

}  // namespace

std::vector<std::string> extractTypesFromSchema(const std::optional<Json>& schema) {
  if (!schema) return {"string"};
  std::set<std::string> types;
  collectTypes(*schema, types, 0);
  if (types.empty()) return {"string"};
  return {types.begin(), types.end()};
}

Json convertValueWithTypes(const std::string& value, const std::vector<std::string>& types) {
  std::string lowered = lower(value);
  if (lowered == "null" || lowered == "none" || lowered == "nil") return nullptr;
  std::set<std::string> set;
  for (const auto& t : types) set.insert(lower(t));
  for (const char* t : {"integer", "int"})
    if (set.count(t))
      if (auto v = integerReading(value)) return *v;
  for (const char* t : {"number", "float"})
    if (set.count(t))
      if (auto v = floatingReading(value)) return *v;
  for (const char* t : {"boolean", "bool"}) {
    if (!set.count(t)) continue;
    std::string b = trimSpaces(lowered);
    if (b == "true" || b == "1" || b == "yes" || b == "on") return true;
    if (b == "false" || b == "0" || b == "no" || b == "off") return false;
  }
  for (const char* t : {"object", "array"})
    if (set.count(t))
      if (auto v = jsonReading(value)) return *v;
  if (set.count("string") || set.count("str") || set.count("text")) return value;
  if (auto v = jsonReading(value)) return *v;
  return value;
}

}  // namespace parlance
