// Tool-call formats, the streaming detector and every parser.

#include <gtest/gtest.h>

#include <unordered_set>

#include "ParlanceCommon/Tools/Tool.hpp"
#include "ParlanceCommon/Tools/ToolCall.hpp"

namespace parlance {
namespace {

using Json = nlohmann::ordered_json;

std::vector<ToolSpec> weatherTools(const Json& properties) {
  return {Json{{"type", "function"},
               {"function", {{"name", "get_weather"}, {"parameters", {{"type", "object"}, {"properties", properties}}}}}}};
}

std::string show(const std::optional<std::string>& s) { return s ? *s : "-"; }

TEST(ToolCallProcessor, JsonFormatPiecesFromTheTable) {
  const std::string call = R"({"name": "f", "arguments": {}})";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> outputs;
    std::string flushed;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"split start tag", {"Hello", " <", "tool", "_call>", call, "</tool_call>", " done"},
       {"Hello", " ", "-", "-", "-", "-", " done"}, "-", {"f"}},
      {"a lone less-than", {"a < b", " c"}, {"a < b", " c"}, "-", {}},
      {"almost a tag", {"<tool", "s>"}, {"-", "<tools>"}, "-", {}},
      {"two calls in one piece",
       {"x <tool_call>" + call + "</tool_call> y <tool_call>" + R"({"name": "g", "arguments": {}})" + "</tool_call>"},
       {"x  y "}, "-", {"f", "g"}},
      // An unrelated "<" before the start tag: the rest is looked at again and the call is found.
      {"less-than before the tag", {"x<y <tool_call>" + call + "</tool_call>"}, {"x<y "}, "-", {"f"}},
      // What does not parse as a call is the model's text and is passed on.
      {"invalid call", {"a <tool_call>{oops}</tool_call> b"}, {"a <tool_call>{oops}</tool_call> b"}, "-", {}},
      // Text still held when the stream ends is flushed.
      {"held partial tag", {"see <tool"}, {"see "}, "<tool", {}},
      {"unterminated call", {"<tool_call>{\"name\""}, {"-"}, "<tool_call>{\"name\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallProcessor processor(ToolCallFormat::json);
    std::vector<std::string> outputs;
    for (const auto& piece : c.pieces) outputs.push_back(show(processor.processChunk(piece)));
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(show(processor.flush()), c.flushed);
    std::vector<std::string> names;
    for (const auto& t : processor.toolCalls) names.push_back(t.function.name);
    EXPECT_EQ(names, c.calls);
  }
}

TEST(ToolCallProcessor, InlineXmlFunctionFormat) {
  ToolCallProcessor processor(ToolCallFormat::xmlFunction);
  EXPECT_EQ(show(processor.processChunk("I will call ")), "I will call ");
  EXPECT_EQ(show(processor.processChunk("<function=f>\n<parameter=a>\n1\n</parameter>\n")), "<function=f>\n<parameter=a>\n1\n</parameter>\n");
  EXPECT_EQ(show(processor.processChunk("</function>")), "-");
  ASSERT_EQ(processor.toolCalls.size(), 1u);
  EXPECT_EQ(processor.toolCalls[0].function.arguments.at("a"), JSONValue("1"));
  // A piece that ends one block and begins the next keeps the beginning for the next call.
  EXPECT_EQ(show(processor.processChunk("<function=g></function> then <function=h>")), " then <function=h>");
  EXPECT_EQ(show(processor.processChunk("</function>")), "-");
  ASSERT_EQ(processor.toolCalls.size(), 3u);
  EXPECT_EQ(processor.toolCalls[1].function.name, "g");
  EXPECT_EQ(processor.toolCalls[2].function.name, "h");
}

TEST(ToolCallFormat, NamesInferenceAndParsers) {
  EXPECT_EQ(toolCallFormat("json"), ToolCallFormat::json);
  EXPECT_FALSE(toolCallFormat("JSON"));
  EXPECT_EQ(toolCallFormat("xml_function"), ToolCallFormat::xmlFunction);
  EXPECT_EQ(rawValue(ToolCallFormat::kimiK2), "kimi_k2");
  EXPECT_EQ(inferToolCallFormat("LFM2"), ToolCallFormat::lfm2);
  EXPECT_EQ(inferToolCallFormat("lfm2_moe"), ToolCallFormat::lfm2);
  EXPECT_EQ(inferToolCallFormat("glm4_moe"), ToolCallFormat::glm4);
  EXPECT_EQ(inferToolCallFormat("gemma"), ToolCallFormat::gemma);
  EXPECT_FALSE(inferToolCallFormat("gemma3"));
  EXPECT_FALSE(inferToolCallFormat("qwen3_5"));
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"<tool_call>", "</tool_call>"},
      {"<|tool_call_start|>", "<|tool_call_end|>"},
      {"-", "-"},
      {"<tool_call>", "</tool_call>"},
      {"<start_function_call>", "<end_function_call>"},
      {"<|tool_calls_section_begin|>", "<|tool_calls_section_end|>"},
      {"<minimax:tool_call>", "</minimax:tool_call>"},
  };
  auto formats = allToolCallFormats();
  ASSERT_EQ(formats.size(), tags.size());
  for (size_t i = 0; i < formats.size(); ++i) {
    auto parser = createParser(formats[i]);
    EXPECT_EQ(show(parser->startTag()), tags[i].first);
    EXPECT_EQ(show(parser->endTag()), tags[i].second);
  }
}

struct ParseCase {
  const char* name;
  ToolCallFormat format;
  std::string content;
  std::optional<std::vector<ToolSpec>> tools;
  std::optional<Json> expected;  // {"name", "arguments"} or none
};

TEST(ToolCallParsers, EveryFormat) {
  auto typed = weatherTools({{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}});
  const std::vector<ParseCase> cases = {
      {"json", ToolCallFormat::json, "<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>", std::nullopt,
       Json{{"name", "f"}, {"arguments", Json::object()}}},
      {"json without arguments", ToolCallFormat::json, "<tool_call>{\"name\": \"f\"}</tool_call>", std::nullopt, std::nullopt},
      {"json syntax error", ToolCallFormat::json, "<tool_call>{\"name\": }</tool_call>", std::nullopt, std::nullopt},
      {"json without tags", ToolCallFormat::json, " {\"name\": \"g\", \"arguments\": {\"x\": [1, 2.5, null]}} ", std::nullopt,
       Json{{"name", "g"}, {"arguments", {{"x", {1, 2.5, nullptr}}}}}},
      {"pythonic typed", ToolCallFormat::lfm2, "<|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|>", typed,
       Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}, {"days", 3}}}}},
      {"pythonic untyped", ToolCallFormat::lfm2, "[get_weather(city='Paris', days=3)]", std::nullopt,
       Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}, {"days", "3"}}}}},
      {"pythonic quoted integer", ToolCallFormat::lfm2, "get_weather(days='3')", typed,
       Json{{"name", "get_weather"}, {"arguments", {{"days", 3}}}}},
      {"pythonic escaped quote", ToolCallFormat::lfm2, R"(f(s='it\'s'))", std::nullopt,
       Json{{"name", "f"}, {"arguments", {{"s", "it's"}}}}},
      {"pythonic paren in quotes", ToolCallFormat::lfm2, "f(s='a)b', t=1)", std::nullopt,
       Json{{"name", "f"}, {"arguments", {{"s", "'a"}}}}},
      {"pythonic repeated", ToolCallFormat::lfm2, "f(a=1, a=2)", std::nullopt, Json{{"name", "f"}, {"arguments", {{"a", "2"}}}}},
      {"xml multi-line", ToolCallFormat::xmlFunction, "<function=f>\n<parameter=text>\nline 1\nline 2\n</parameter>\n</function>",
       std::nullopt, Json{{"name", "f"}, {"arguments", {{"text", "line 1\nline 2"}}}}},
      {"xml unfinished", ToolCallFormat::xmlFunction, "<function=f>\n<parameter=a>1</parameter>", std::nullopt, std::nullopt},
      {"xml two blocks", ToolCallFormat::xmlFunction, "<function=f></function><function=g></function>", std::nullopt,
       Json{{"name", "f"}, {"arguments", Json::object()}}},
      {"xml typed", ToolCallFormat::xmlFunction, "<function=get_weather><parameter=days>4</parameter></function>", typed,
       Json{{"name", "get_weather"}, {"arguments", {{"days", 4}}}}},
      {"glm4", ToolCallFormat::glm4,
       "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n<arg_key>n</arg_key><arg_value>[1, 2]</arg_value><arg_key>d</arg_key><arg_value>3</arg_value></tool_call>",
       std::nullopt, Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}, {"n", {1, 2}}, {"d", "3"}}}}},
      {"glm4 declared string", ToolCallFormat::glm4, "get_weather<arg_key>city</arg_key><arg_value>[1, 2]</arg_value>", typed,
       Json{{"name", "get_weather"}, {"arguments", {{"city", "[1, 2]"}}}}},
      {"glm4 without arguments", ToolCallFormat::glm4, "<tool_call>f</tool_call>", std::nullopt, std::nullopt},
      {"gemma", ToolCallFormat::gemma,
       "<start_function_call>call:get_weather{city:<escape>Paris, {x:y}<escape>,days:3}<end_function_call>", std::nullopt,
       Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris, {x:y}"}, {"days", "3"}}}}},
      {"gemma unescaped list split", ToolCallFormat::gemma, "call:f{a:[1,2]}", std::nullopt,
       Json{{"name", "f"}, {"arguments", {{"a", "[1"}}}}},
      {"gemma brace before", ToolCallFormat::gemma, "call:f}{", std::nullopt, std::nullopt},
      {"kimi", ToolCallFormat::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\": \"Paris\"}<|tool_call_end|><|tool_calls_section_end|>",
       std::nullopt, Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}},
      {"kimi dotted id", ToolCallFormat::kimiK2, "weather.get:1<|tool_call_argument_begin|>{}", std::nullopt,
       Json{{"name", "get"}, {"arguments", Json::object()}}},
      {"kimi list arguments", ToolCallFormat::kimiK2, "functions.f:0<|tool_call_argument_begin|>[1]", std::nullopt, std::nullopt},
      {"minimax", ToolCallFormat::minimaxM2,
       "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">Paris</parameter>\n<parameter name='days'>None</parameter>\n</invoke>\n</minimax:tool_call>",
       typed, Json{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}, {"days", nullptr}}}}},
      {"minimax untyped", ToolCallFormat::minimaxM2, "<invoke name=f><parameter name=n>7</parameter></invoke>", std::nullopt,
       Json{{"name", "f"}, {"arguments", {{"n", "7"}}}}},
      {"minimax union", ToolCallFormat::minimaxM2, "<invoke name=get_weather><parameter name=days>7</parameter></invoke>",
       weatherTools({{"days", {{"type", Json::array({"string", "integer"})}}}}),
       Json{{"name", "get_weather"}, {"arguments", {{"days", 7}}}}},
      {"minimax end before start", ToolCallFormat::minimaxM2, "</invoke><invoke name=f>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = createParser(c.format)->parse(c.content, c.tools);
    if (!c.expected) {
      EXPECT_FALSE(call);
      continue;
    }
    ASSERT_TRUE(call);
    ToolCall expected{ToolCall::Function((*c.expected)["name"].get<std::string>(), (*c.expected)["arguments"])};
    EXPECT_EQ(call->toJson().dump(), expected.toJson().dump());
    EXPECT_EQ(*call, expected);
  }
}

TEST(ToolCallConversion, ByTypeNameAndByTypeSet) {
  auto tools = [](const char* type) { return weatherTools({{"v", {{"type", type}}}}); };
  struct Case {
    const char* type;
    std::string value;
    Json expected;
  };
  for (const auto& c : std::vector<Case>{{"integer", "42", 42}, {"integer", "+7", 7}, {"integer", " 42", " 42"},
                                         {"number", "3.0", 3}, {"number", "2.5", 2.5}, {"boolean", "TRUE", true},
                                         {"boolean", "yes", false}, {"double", "1.5", "1.5"}, {"array", "[1, 2]", {1, 2}},
                                         {"object", "nope", "nope"}, {"number", "1e999", "1e999"}}) {
    EXPECT_EQ(convertParameterValue(c.value, "v", "get_weather", tools(c.type)), c.expected) << c.type << " " << c.value;
  }
  EXPECT_EQ(convertParameterValue("42", "v", "get_weather", std::nullopt), "42");

  EXPECT_EQ(convertValueWithTypes("12", {"integer", "string"}), 12);
  EXPECT_EQ(convertValueWithTypes("twelve", {"integer", "string"}), "twelve");
  EXPECT_EQ(convertValueWithTypes("None", {"string"}), nullptr);
  EXPECT_EQ(convertValueWithTypes(" On ", {"boolean"}), true);
  EXPECT_EQ(convertValueWithTypes("maybe", {"boolean"}), "maybe");
  auto anyOf = extractTypesFromSchema(Json{{"anyOf", {{{"type", "integer"}}, {{"type", "null"}}}}});
  EXPECT_EQ(std::set<std::string>(anyOf.begin(), anyOf.end()), (std::set<std::string>{"integer", "null"}));
  EXPECT_EQ(extractTypesFromSchema(Json{{"enum", {"a", "b"}}}), std::vector<std::string>{"string"});
  EXPECT_EQ(extractTypesFromSchema(std::nullopt), std::vector<std::string>{"string"});
  EXPECT_EQ(extractName("  \"name\" "), "name");
  EXPECT_EQ(extractName("'name'"), "name");
  EXPECT_EQ(extractName("\""), "");
}

TEST(ToolCallValue, JsonFormRoundTrips) {
  ToolCall call{ToolCall::Function("f", Json::object())};
  EXPECT_EQ(call.toJson().dump(), R"({"function":{"name":"f","arguments":{}}})");
  EXPECT_EQ(ToolCall::fromJson(call.toJson()), call);
  EXPECT_FALSE(ToolCall::fromJson(Json{{"function", {{"name", "f"}}}}));
  ToolCall nested{ToolCall::Function("g", Json{{"a", {1, "x", true, nullptr, 2.5, {{"k", "v"}}}}})};
  EXPECT_EQ(ToolCall::fromJson(nested.toJson()), nested);
  EXPECT_EQ(JSONValue::from(Json(3)), JSONValue(int64_t{3}));
  EXPECT_EQ(JSONValue::from(Json(3.5)).asSchema(), (Json{{"type", "number"}}));
}

// Equal values hash alike, and values of different cases with the same bits (0, false, 0.0,
// null, "", [], {}) or the same elements in another arrangement stay apart.
TEST(ToolCallValue, JsonValuesHashAsTheyCompare) {
  const JSONValue::Object ab = {{"a", 1}, {"b", "x"}};
  const std::vector<std::pair<JSONValue, JSONValue>> alike = {
      {JSONValue(0.0), JSONValue(-0.0)},
      {JSONValue::from(Json::parse(R"({"a": 1, "b": [true, null]})")), JSONValue::from(Json::parse(R"({"b": [true, null], "a": 1})"))},
      {JSONValue(JSONValue::Array{JSONValue(-0.0)}), JSONValue(JSONValue::Array{JSONValue(0.0)})},
      {JSONValue(ab), JSONValue::from(Json{{"b", "x"}, {"a", 1}})},
  };
  for (const auto& [a, b] : alike) {
    SCOPED_TRACE(a.anyValue().dump());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
  }
  const std::vector<JSONValue> apart = {
      JSONValue(nullptr), JSONValue(false), JSONValue(0), JSONValue(0.0), JSONValue(""), JSONValue(JSONValue::Array{}),
      JSONValue(JSONValue::Object{}), JSONValue(true), JSONValue(1), JSONValue(1.0), JSONValue("1"),
      JSONValue(JSONValue::Array{1, 2}), JSONValue(JSONValue::Array{2, 1}), JSONValue(JSONValue::Array{JSONValue(JSONValue::Array{})}),
      JSONValue(JSONValue::Object{{"a", 1}}), JSONValue(JSONValue::Object{{"a", 2}}), JSONValue(JSONValue::Object{{"b", 1}}),
      JSONValue(JSONValue::Object{{"a", 1}, {"b", 1}}), JSONValue(JSONValue::Object{{"a", 2}, {"b", 2}}),
      JSONValue(JSONValue::Object{{"a", 1}, {"b", 2}}), JSONValue(JSONValue::Object{{"a", 2}, {"b", 1}})};
  std::unordered_set<JSONValue> set(apart.begin(), apart.end());
  EXPECT_EQ(set.size(), apart.size());
  std::unordered_set<size_t> hashes;
  for (const auto& v : apart) hashes.insert(v.hash());
  EXPECT_EQ(hashes.size(), apart.size());
  set.insert(JSONValue(-0.0));
  EXPECT_EQ(set.size(), apart.size());

  // A tool call hashes by its name and arguments, whatever their order.
  const ToolCall call{ToolCall::Function("f", Json{{"a", 1}, {"b", "x"}})};
  EXPECT_EQ(std::hash<ToolCall>{}(call), std::hash<ToolCall>{}(ToolCall{ToolCall::Function("f", Json{{"b", "x"}, {"a", 1}})}));
  EXPECT_NE(call.hash(), (ToolCall{ToolCall::Function("g", Json{{"a", 1}, {"b", "x"}})}).hash());
  EXPECT_NE(call.hash(), (ToolCall{ToolCall::Function("f", Json{{"a", 1.0}, {"b", "x"}})}).hash());
}

}  // namespace
}  // namespace parlance

namespace parlance {
namespace {

using Json = nlohmann::ordered_json;

TEST(Tools, SchemasExecutionAndResults) {
  Tool empty("t", "d", {}, [](const Json&) { return Json(nullptr); });
  EXPECT_EQ(empty.schema()["function"]["parameters"].dump(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(ToolParameter::required("blob", ToolParameterType::data(), "bytes").schema().dump(),
            R"({"type":"string","contentEncoding":"base64","description":"bytes"})");
  auto nested = ToolParameter::optional(
      "items", ToolParameterType::array(ToolParameterType::object({ToolParameter::required("id", ToolParameterType::integer(), "i")})),
      "list", Json{{"description", "override"}});
  EXPECT_EQ(nested.schema().dump(),
            R"({"type":"array","items":{"type":"object","properties":{"id":{"type":"integer","description":"i"}},"required":["id"]},"description":"override"})");

  Tool weather("get_weather", "Weather", {ToolParameter::required("city", ToolParameterType::string(), "City")},
               [](const Json& in) { return Json{{"cityName", in["city"]}, {"tempC", 21}}; });
  ToolCall call{ToolCall::Function("get_weather", Json{{"city", "Paris"}})};
  EXPECT_EQ(toolResult(execute(call, weather)), R"({"city_name":"Paris","temp_c":21})");
  const ToolProtocol& offered = weather;  // what a list of tools hands to the template
  EXPECT_EQ(offered.schema()["function"]["name"], "get_weather");
  try {
    execute(ToolCall{ToolCall::Function("get_time", Json::object())}, weather);
    ADD_FAILURE();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.kind, ToolError::Kind::nameMismatch);
    EXPECT_EQ(std::string(e.what()), "Tool name mismatch: expected 'get_weather' but got 'get_time'");
  }
  Tool schemaless(Json{{"type", "function"}}, [](const Json&) { return Json(1); });
  EXPECT_EQ(schemaless.name(), "");
  EXPECT_EQ(execute(ToolCall{ToolCall::Function("", Json::object())}, schemaless), 1);
  EXPECT_EQ(snakeCase("dateCreated"), "date_created");
  EXPECT_EQ(snakeCase("myURLProperty"), "my_url_property");
  EXPECT_EQ(toolResult(Json("\xff")), "{}");
}

}  // namespace
}  // namespace parlance
