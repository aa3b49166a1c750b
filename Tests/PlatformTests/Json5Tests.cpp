#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Json5/Json5.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace platform::json5 {
namespace {

using Json = nlohmann::ordered_json;

TEST(Json5, ReadsTheRelaxedSyntaxAsPlainJsonWouldSayIt) {
  struct Case {
    const char* json5;
    const char* json;  // the same value in plain JSON, read by nlohmann
  };
  const Case cases[] = {
      {"// model\n{a: 1, /* c */ 'b': 'x', \"c\": [1, 2,],}", R"({"a":1,"b":"x","c":[1,2]})"},
      {"{$key_1: true, _k: null, 'it\\'s': \"say \\\"hi\\\"\"}", R"({"$key_1":true,"_k":null,"it's":"say \"hi\""})"},
      {"[0x1F, -0Xff, +7, .5, 5., -1.5e3, 1E-2, 9223372036854775807, 18446744073709551615, -9223372036854775808]",
       "[31, -255, 7, 0.5, 5.0, -1500.0, 0.01, 9223372036854775807, 18446744073709551615, -9223372036854775808]"},
      {"['\\x41\\u00e9\\uD83D\\uDE00', 'line\\\ncontinued', '\\0\\v\\b\\f\\n\\r\\t\\a']",
       "[\"A\u00e9\U0001F600\", \"linecontinued\", \"\\u0000\\u000b\\b\\f\\n\\r\\ta\"]"},
      {"\xEF\xBB\xBF {\"z\": 1, \"a\": 2, \"z\": 3}", R"({"z":3,"a":2})"},
      {"\t\v\f\xC2\xA0\xE2\x80\xA8 42 ", "42"},
      {"{caf\xC3\xA9: 'th\xC3\xA9'}", "{\"caf\u00e9\": \"th\u00e9\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json5);
    const Json value = parse(c.json5);
    EXPECT_EQ(value, Json::parse(c.json));
    EXPECT_EQ(value.dump(), Json::parse(c.json).dump()) << "same kinds of numbers and key order";
  }
  const Json special = parse("{time_step_limit: [0.0, Infinity, -Infinity, NaN]}");
  const auto& limits = special["time_step_limit"];
  EXPECT_TRUE(std::isinf(limits[1].get<double>()) && limits[1].get<double>() > 0);
  EXPECT_TRUE(std::isinf(limits[2].get<double>()) && limits[2].get<double>() < 0);
  EXPECT_TRUE(std::isnan(limits[3].get<double>()));
  EXPECT_TRUE(std::isinf(parse("1e400").get<double>()));

  // Large objects keep order and last-wins duplicates past the point where an index takes over.
  std::string big = "{";
  Json expected = Json::object();
  for (int i = 0; i < 100; ++i) {
    big += "k" + std::to_string(i % 60) + ": " + std::to_string(i) + ",";
    expected["k" + std::to_string(i % 60)] = i;
  }
  EXPECT_EQ(parse(big + "}"), expected);
}

TEST(Json5, RealTokenizerFilesReadAsNlohmannReadsThem) {
  for (const char* file : {"qwen3/tokenizer_config.json", "llama2/tokenizer.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(testsupport::depsDir() / "tokenizers" / file);
    ASSERT_TRUE(in) << "run scripts/bootstrap for .deps/tokenizers";
    std::stringstream text;
    text << in.rdbuf();
    const Json ours = parse(text.str());
    const nlohmann::json theirs = nlohmann::json::parse(text.str());
    EXPECT_EQ(nlohmann::json::parse(ours.dump()), theirs);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ours.items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), text.str().substr(text.str().find('"') + 1, keys.front().size())) << "file order kept";
  }
}

TEST(Json5, MalformedOrOversizedInputFailsWithItsPosition) {
  struct Case {
    std::string text;
    Json5Errc code;
    const char* where;
  };
  const Case cases[] = {
      {"{a: 1,\n  b: }", Json5Errc::syntax, "line 2, column 6"},
      {"{a 1}", Json5Errc::syntax, "line 1, column 4"},
      {"[1, 2", Json5Errc::syntax, "line 1, column 6"},
      {"'open", Json5Errc::syntax, "line 1, column 6"},
      {"/* never closed", Json5Errc::syntax, "line 1, column 1"},
      {"01", Json5Errc::syntax, "line 1, column 1"},
      {"0x", Json5Errc::syntax, "line 1, column 3"},
      {"0x1FFFFFFFFFFFFFFFF", Json5Errc::syntax, "line 1, column 1"},
      {"1.2.3", Json5Errc::syntax, "line 1, column 1"},
      {"'\\uD800'", Json5Errc::syntax, "line 1, column"},
      {"'\\1'", Json5Errc::syntax, "line 1, column 3"},
      {"'a\nb'", Json5Errc::syntax, "line 1, column 3"},
      {"'\xFF'", Json5Errc::syntax, "line 1, column 2"},
      {"truex", Json5Errc::syntax, "line 1, column 1"},
      {"{} {}", Json5Errc::syntax, "line 1, column 4"},
      {"", Json5Errc::syntax, "line 1, column 1"},
      {"Infinit", Json5Errc::syntax, "line 1, column 1"},
      {std::string(100000, '['), Json5Errc::limit, "line 1, column 257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Json5Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::json5
