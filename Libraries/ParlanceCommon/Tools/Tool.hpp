#pragma once
// Typed tools: the JSON-schema description a chat template shows the model, and running a call
// the model asked for against the tool's handler.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ParlanceCommon/Tools/ToolCall.hpp"

namespace parlance {

struct ToolParameter;

struct ToolParameterType {
  enum class Kind { string, bool_, int_, double_, data, array, object };
  Kind kind = Kind::string;
  std::shared_ptr<const ToolParameterType> elementType;  // array
  std::vector<ToolParameter> properties;                 // object

  // Defined below ToolParameter: clang 14 needs the element type complete to build the vector.
  static ToolParameterType string();
  static ToolParameterType boolean();
  static ToolParameterType integer();
  static ToolParameterType number();
  static ToolParameterType data();
  static ToolParameterType array(ToolParameterType element);
  static ToolParameterType object(std::vector<ToolParameter> properties);
  nlohmann::ordered_json schemaType() const;
};

struct ToolParameter {
  std::string name;
  ToolParameterType type;
  std::string description;
  bool isRequired = false;
  nlohmann::ordered_json extraProperties = nlohmann::ordered_json::object();

  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                nlohmann::ordered_json extraProperties = nlohmann::ordered_json::object());
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                nlohmann::ordered_json extraProperties = nlohmann::ordered_json::object());
  nlohmann::ordered_json schema() const;
};

inline ToolParameterType ToolParameterType::string() { return {Kind::string, nullptr, {}}; }
inline ToolParameterType ToolParameterType::boolean() { return {Kind::bool_, nullptr, {}}; }
inline ToolParameterType ToolParameterType::integer() { return {Kind::int_, nullptr, {}}; }
inline ToolParameterType ToolParameterType::number() { return {Kind::double_, nullptr, {}}; }
inline ToolParameterType ToolParameterType::data() { return {Kind::data, nullptr, {}}; }

class ToolError : public std::runtime_error {
 public:
  enum class Kind { nameMismatch };

  static ToolError nameMismatch(std::string toolName, std::string functionName);

  Kind kind;
  std::string toolName, functionName;

 private:
  ToolError(Kind kind, std::string toolName, std::string functionName, const std::string& message)
      : std::runtime_error(message), kind(kind), toolName(std::move(toolName)), functionName(std::move(functionName)) {}
};

// Anything that offers a tool schema.
class ToolProtocol {
 public:
  virtual ~ToolProtocol() = default;
  virtual const ToolSpec& schema() const = 0;

 protected:
  ToolProtocol() = default;
  ToolProtocol(const ToolProtocol&) = default;
  ToolProtocol& operator=(const ToolProtocol&) = default;
};

// A tool whose handler takes and returns JSON values; typed tools convert at the edges with
// nlohmann's from_json / to_json.
class Tool final : public ToolProtocol {
 public:
  using Handler = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& input)>;
  Tool(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters, Handler handler);
  Tool(ToolSpec schema, Handler handler) : schema_(std::move(schema)), handler_(std::move(handler)) {}

  template <class Input, class Output>
  static Tool typed(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters,
                    std::function<Output(const Input&)> handler) {
    return Tool(name, description, parameters, [handler](const nlohmann::ordered_json& in) {
      return nlohmann::ordered_json(handler(in.get<Input>()));
    });
  }

  const ToolSpec& schema() const override { return schema_; }
  const Handler& handler() const { return handler_; }
  std::string name() const;

 private:
  ToolSpec schema_;
  Handler handler_;
};

// Runs the call against the tool; throws ToolError when the names differ, and the handler's or
// the conversion's error otherwise.
nlohmann::ordered_json execute(const ToolCall& call, const Tool& tool);

// The result text handed back to the model: compact JSON with camelCase keys written snake_case,
// or "{}" when the value cannot be written.
std::string toolResult(const nlohmann::ordered_json& value);
std::string snakeCase(const std::string& key);

}  // namespace parlance
