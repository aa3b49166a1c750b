#include "ParlanceCommon/Tools/Tool.hpp"

#include <cctype>

namespace parlance {

using Json = nlohmann::ordered_json;

ToolParameterType ToolParameterType::array(ToolParameterType element) {
  return {Kind::array, std::make_shared<const ToolParameterType>(std::move(element)), {}};
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  return {Kind::object, nullptr, std::move(properties)};
}

namespace {
std::pair<Json, Json> propertiesOf(const std::vector<ToolParameter>& parameters) {
  Json properties = Json::object(), required = Json::array();
  for (const auto& p : parameters) {
    properties[p.name] = p.schema();
    if (p.isRequired) required.push_back(p.name);
  }
  return {properties, required};
}
}  // namespace

Json ToolParameterType::schemaType() const {
  switch (kind) {
    case Kind::string: return {{"type", "string"}};
    case Kind::bool_: return {{"type", "boolean"}};
    case Kind::int_: return {{"type", "integer"}};
    case Kind::double_: return {{"type", "number"}};
    case Kind::data: return {{"type", "string"}, {"contentEncoding", "base64"}};
    case Kind::array: return {{"type", "array"}, {"items", elementType ? elementType->schemaType() : Json::object()}};
    case Kind::object: {
      auto [props, required] = propertiesOf(properties);
      return {{"type", "object"}, {"properties", props}, {"required", required}};
    }
  }
  return Json::object();
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type, std::string description, Json extra) {
  return {std::move(name), std::move(type), std::move(description), true, std::move(extra)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type, std::string description, Json extra) {
  return {std::move(name), std::move(type), std::move(description), false, std::move(extra)};
}

Json ToolParameter::schema() const {
  Json s = type.schemaType();
  s["description"] = description;
  if (extraProperties.is_object())
    for (const auto& [k, v] : extraProperties.items()) s[k] = v;
  return s;
}

ToolError ToolError::nameMismatch(std::string toolName, std::string functionName) {
  const std::string message = "Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'";
  return ToolError(Kind::nameMismatch, std::move(toolName), std::move(functionName), message);
}

Tool::Tool(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters,
           Handler handler)
    : handler_(std::move(handler)) {
  auto [props, required] = propertiesOf(parameters);
  schema_ = Json{{"type", "function"},
                 {"function",
                  {{"name", name},
                   {"description", description},
                   {"parameters", {{"type", "object"}, {"properties", props}, {"required", required}}}}}};
}

std::string Tool::name() const {
  if (!schema_.is_object() || !schema_.contains("function") || !schema_["function"].is_object()) return {};
  const auto& f = schema_["function"];
  if (!f.contains("name") || !f["name"].is_string()) return {};
  return f["name"].get<std::string>();
}

Json execute(const ToolCall& call, const Tool& tool) {
  if (tool.name() != call.function.name) throw ToolError::nameMismatch(tool.name(), call.function.name);
  Json input = Json::object();
  for (const auto& [k, v] : call.function.arguments) input[k] = v.anyValue();
  return tool.handler()(input);
}

std::string snakeCase(const std::string& key) {
  // myURLProperty -> my_url_property: a boundary before an upper-case letter that follows a
  // lower-case one or digit, and before the last capital of a run followed by a lower-case letter.
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper && i > 0) {
      char prev = key[i - 1];
      bool prevLowerOrDigit = std::islower(static_cast<unsigned char>(prev)) || std::isdigit(static_cast<unsigned char>(prev));
      bool nextLower = i + 1 < key.size() && std::islower(static_cast<unsigned char>(key[i + 1]));
      bool prevUpper = std::isupper(static_cast<unsigned char>(prev));
      if (prevLowerOrDigit || (prevUpper && nextLower)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

namespace {
Json snakeKeys(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[snakeCase(k)] = snakeKeys(e);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(snakeKeys(e));
    return out;
  }
  return v;
}
}  // namespace

std::string toolResult(const Json& value) {
  try {
    return snakeKeys(value).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

}  // namespace parlance
