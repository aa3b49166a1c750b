#pragma once
// Tool calls a model asks for, their written formats, the parsers and the streaming detector.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ParlanceCommon/JSONValue.hpp"

namespace parlance {

using ToolSpec = nlohmann::ordered_json;  // one tool schema

struct ToolCall {
  struct Function {
    std::string name;
    std::map<std::string, JSONValue> arguments;
    Function() = default;
    Function(std::string name, const nlohmann::ordered_json& arguments);  // untyped arguments
    bool operator==(const Function&) const = default;
    size_t hash() const { return std::hash<std::string>{}(name) ^ (JSONValue::hash(arguments) * 31); }
  };
  Function function;
  bool operator==(const ToolCall&) const = default;
  size_t hash() const { return function.hash(); }

  nlohmann::ordered_json toJson() const;
  static std::optional<ToolCall> fromJson(const nlohmann::ordered_json& json);
};

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;
  virtual std::optional<std::string> startTag() const = 0;
  virtual std::optional<std::string> endTag() const = 0;
  virtual std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const = 0;
};

class JSONToolCallParser final : public ToolCallParser {
 public:
  JSONToolCallParser(std::string startTag, std::string endTag) : start_(std::move(startTag)), end_(std::move(endTag)) {}
  std::optional<std::string> startTag() const override { return start_; }
  std::optional<std::string> endTag() const override { return end_; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;

 private:
  std::string start_, end_;
};

class PythonicToolCallParser final : public ToolCallParser {
 public:
  PythonicToolCallParser(std::optional<std::string> startTag = std::nullopt, std::optional<std::string> endTag = std::nullopt)
      : start_(std::move(startTag)), end_(std::move(endTag)) {}
  std::optional<std::string> startTag() const override { return start_; }
  std::optional<std::string> endTag() const override { return end_; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;

 private:
  std::optional<std::string> start_, end_;
};

class XMLFunctionParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return std::nullopt; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;
};

class GLM4ToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<tool_call>"; }
  std::optional<std::string> endTag() const override { return "</tool_call>"; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;
};

class GemmaFunctionParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<start_function_call>"; }
  std::optional<std::string> endTag() const override { return "<end_function_call>"; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;

 private:
  std::string escapeMarker_ = "<escape>";
};

class KimiK2ToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<|tool_calls_section_begin|>"; }
  std::optional<std::string> endTag() const override { return "<|tool_calls_section_end|>"; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;
};

class MiniMaxM2ToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<minimax:tool_call>"; }
  std::optional<std::string> endTag() const override { return "</minimax:tool_call>"; }
  std::optional<ToolCall> parse(std::string_view content, const std::optional<std::vector<ToolSpec>>& tools) const override;
};

enum class ToolCallFormat { json, lfm2, xmlFunction, glm4, gemma, kimiK2, minimaxM2 };

std::string_view rawValue(ToolCallFormat format);
std::optional<ToolCallFormat> toolCallFormat(std::string_view rawValue);
std::vector<ToolCallFormat> allToolCallFormats();
std::optional<ToolCallFormat> inferToolCallFormat(std::string_view modelType);
std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format);

// Separates ordinary text from tool calls in streamed text, piece by piece.
class ToolCallProcessor {
 public:
  explicit ToolCallProcessor(ToolCallFormat format = ToolCallFormat::json,
                             std::optional<std::vector<ToolSpec>> tools = std::nullopt);

  // Text to pass on, or none while text is held back. May append to toolCalls.
  std::optional<std::string> processChunk(std::string_view chunk);
  // At the end of the stream: the text still held back (a partial start tag, or a call whose end
  // tag never came), so that nothing the model wrote is lost.
  std::optional<std::string> flush();

  std::vector<ToolCall> toolCalls;

 private:
  enum class State { normal, potentialToolCall, collectingToolCall };
  std::optional<std::string> processTagged(std::string_view chunk);
  std::optional<std::string> processInline(std::string_view chunk);

  std::unique_ptr<ToolCallParser> parser_;
  std::optional<std::vector<ToolSpec>> tools_;
  State state_ = State::normal;
  std::string buffer_;
};

// ---- argument conversion
nlohmann::ordered_json getParameterConfig(std::string_view funcName, const std::optional<std::vector<ToolSpec>>& tools);
std::optional<std::string> getParameterType(std::string_view funcName, std::string_view paramName,
                                            const std::optional<std::vector<ToolSpec>>& tools);
std::string extractName(std::string_view text);
nlohmann::ordered_json convertParameterValue(const std::string& value, std::string_view paramName,
                                             std::string_view funcName, const std::optional<std::vector<ToolSpec>>& tools);

std::vector<std::string> extractTypesFromSchema(const std::optional<nlohmann::ordered_json>& schema);
nlohmann::ordered_json convertValueWithTypes(const std::string& value, const std::vector<std::string>& types);

}  // namespace parlance

template <>
struct std::hash<parlance::ToolCall> {
  size_t operator()(const parlance::ToolCall& call) const noexcept { return call.hash(); }
};
