#include <pthread.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Templates/Template.hpp"
#include "Tests/PlatformTests/TemplateOracle.hpp"

namespace platform::templates {
namespace {

using Json = nlohmann::ordered_json;
using testing::OracleCase;

std::string chatTemplate(const char* model) {
  std::ifstream in(testsupport::depsDir() / "tokenizers" / model / "tokenizer_config.json");
  if (!in) return {};
  return Json::parse(in)["chat_template"].get<std::string>();
}

Json msg(const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; }

TEST(ChatTemplates, QwenAndGemmaRenderByteIdenticallyToJinja) {
  const std::string qwen = chatTemplate("qwen3");
  const std::string gemma = chatTemplate("gemma3");
  ASSERT_FALSE(qwen.empty()) << "run scripts/bootstrap for .deps/tokenizers";
  ASSERT_FALSE(gemma.empty());

  const Json weather = Json::parse(R"({"type": "function", "function": {"name": "get_weather",
      "description": "Weather at a place — now", "parameters": {"type": "object",
      "properties": {"city": {"type": "string", "enum": ["Zürich", "東京"]}, "days": {"type": "integer"}},
      "required": ["city"]}}})");
  const Json toolCall = Json::parse(R"({"type": "function", "function": {"name": "get_weather",
      "arguments": {"city": "Zürich", "days": 2, "metric": true, "ratio": 0.5}}})");
  const Json stringCall = Json::parse(R"({"name": "get_weather", "arguments": "{\"city\": \"Bern\"}"})");
  Json assistantWithCalls = msg("assistant", "Let me check.");
  assistantWithCalls["tool_calls"] = Json::array({toolCall, stringCall});
  Json assistantCallsOnly = msg("assistant", "");
  assistantCallsOnly["tool_calls"] = Json::array({toolCall});
  Json reasoned = msg("assistant", "The answer is 4.");
  reasoned["reasoning_content"] = "2 + 2 is 4.";

  const Json basic = Json::array({msg("system", "You are terse."), msg("user", "Summarise the call.")});
  const Json multiTurn = Json::array({msg("user", "Hi"), msg("assistant", "<think>\nGreeting.\n</think>\n\nHello!"),
                                      msg("user", "What is 2+2?"), reasoned, msg("user", "And 3+3?")});
  const Json toolTurns = Json::array({msg("system", "Use tools."), msg("user", "Weather in Zürich?"), assistantWithCalls,
                                      msg("tool", R"({"temp": 21})"), msg("tool", "sunny"),
                                      msg("assistant", "<think>ok</think>It is 21 °C and sunny."),
                                      msg("user", "<tool_response>x</tool_response>"), assistantCallsOnly});

  std::vector<OracleCase> cases;
  const auto add = [&](std::string name, const std::string& source, Json context) {
    cases.push_back({std::move(name), source, std::move(context)});
  };
  add("qwen system+user, thinking off", qwen,
      {{"messages", basic}, {"add_generation_prompt", true}, {"enable_thinking", false}});
  add("qwen thinking on", qwen, {{"messages", basic}, {"add_generation_prompt", true}, {"enable_thinking", true}});
  add("qwen thinking unset, no generation prompt", qwen, {{"messages", basic}, {"add_generation_prompt", false}});
  add("qwen multi-turn with reasoning", qwen, {{"messages", multiTurn}, {"add_generation_prompt", true}});
  add("qwen tools, thinking off", qwen,
      {{"messages", toolTurns}, {"tools", Json::array({weather})}, {"add_generation_prompt", true},
       {"enable_thinking", false}});
  add("qwen tools without system", qwen,
      {{"messages", Json::array({msg("user", "Weather?")})}, {"tools", Json::array({weather, weather})},
       {"add_generation_prompt", true}});
  add("qwen empty tools list", qwen, {{"messages", basic}, {"tools", Json::array()}, {"add_generation_prompt", true}});

  const Json gemmaChat = Json::array({msg("system", "Be brief."), msg("user", "  Hello  "), msg("assistant", "Hi\n"),
                                      msg("user", "Describe this.")});
  const Json parts = Json::array(
      {msg("system", Json::array({{{"type", "text"}, {"text", "From parts."}}})),
       msg("user", Json::array({{{"type", "image"}}, {{"type", "text"}, {"text", " What is it? "}}}))});
  add("gemma chat", gemma, {{"messages", gemmaChat}, {"bos_token", "<bos>"}, {"add_generation_prompt", true}});
  add("gemma content parts", gemma, {{"messages", parts}, {"bos_token", "<bos>"}, {"add_generation_prompt", false}});
  add("gemma roles must alternate", gemma,
      {{"messages", Json::array({msg("user", "a"), msg("user", "b")})}, {"bos_token", "<bos>"}});
  add("gemma invalid content", gemma, {{"messages", Json::array({msg("user", 42)})}, {"bos_token", "<bos>"}});
  testing::expectSameAsJinja(cases);
}

// A template written in the shape of newer chat templates (tool parameters as tags, |items,
// macros over mappings, content parts, loop.previtem/nextitem), rendered with and without tools.
TEST(ChatTemplates, ToolParameterStyleTemplateMatchesJinja) {
  std::ifstream in(testsupport::sourceDir() / "Tests/PlatformTests/TemplateFixtures/tool_parameters.jinja");
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(source.empty());
  const Json tool = Json::parse(R"({"type": "function", "function": {"name": "search", "description": "  Find things. ",
      "parameters": {"type": "object", "properties": {"q": {"type": "string", "description": "query", "enum": ["a", "b"],
      "minLength": 1}, "n": {"type": ["integer", "null"], "default": 3}}}}})");
  const Json messages = Json::parse(R"([{"role": "system", "content": "Sys"},
      {"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "What?"}]},
      {"role": "assistant", "content": " thinking ", "tool_calls": [{"function": {"name": "search",
        "arguments": {"q": "x", "n": [1, 2], "opts": {"a": true}, "f": 1.5, "none": null}}}]},
      {"role": "tool", "content": "r1"}, {"role": "tool", "content": "r2"}, {"role": "assistant", "content": "Done."}])");
  testing::expectSameAsJinja(
      {{"with tools, thinking off", source,
        {{"messages", messages}, {"tools", Json::array({tool})}, {"add_generation_prompt", true}, {"enable_thinking", false}}},
       {"content parts only", source, {{"messages", Json::array({messages[1]})}, {"add_generation_prompt", true}}}});
}

TEST(Templates, LanguageFeaturesMatchJinja) {
  const Json data = Json::parse(R"({"xs": [3, 1, 2], "d": {"b": 1, "a": [1.5, null, true]}, "s": "  Hello, Wörld  ",
      "n": null, "f": 0.1, "big": 1e16, "users": [{"name": "Ann", "age": 31}, {"name": "bob", "age": 25}]})");
  const std::vector<std::pair<const char*, const char*>> templates = {
      {"printing", "{{ true }} {{ none }} {{ 1.0 }} {{ f }} {{ big }} {{ 1/3 }} {{ 7//2 }} {{ -7//2 }} {{ -7 % 3 }} {{ 2**10 }} {{ xs }} {{ d }} {{ (1,) }} {{ 'it\\'s' ~ [\"a'b\"] }}"},
      {"whitespace control",
       "a\n  {% if true %}\n    b  \n  {%- endif %}\n{# note #}\n  {%+ if true %}c{% endif %}  \n{{- ' d ' -}}\n e{% raw %}{{ kept }}{% endraw %}\n"},
      {"lstrip only at line starts", "  {% if true %}x{% endif %}\n  y|a  {% if true %}x{% endif %}|a\n \t{% if true %}\n  x\n\t{% endif %}\nb|  {{ 'v' }}\n  {# c #}\nz"},
      {"strip signs across lines", "line\n    {%- if true %}\n  in\n    {% endif -%}\n   end{% for i in [1,2] -%}\n  {{ i }}\n{%- endfor %}x {#- c -#} y\r\n{% if true %}\r\nA\r\n{% endif %}\r\n"},
      {"loops", "{% for x in xs if x > 1 %}{{ loop.index }}/{{ loop.length }}{{ loop.first }}{{ loop.last }}{{ loop.revindex0 }}{{ loop.previtem }}{{ loop.cycle('a','b') }};{% else %}none{% endfor %}{% for k, v in d.items() %}[{{ k }}={{ v }}]{% endfor %}{% for c in 'hé' %}{{ c }},{% endfor %}{% for x in [] %}x{% else %}empty{% endfor %}"},
      {"loop controls", "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 4 %}{% break %}{% endif %}{{ x }}{% endfor %}"},
      {"scoping and namespace", "{% set x = 1 %}{% set ns = namespace(total=0, seen=[]) %}{% for i in [1, 2, 3] %}{% set x = i %}{% set ns.total = ns.total + i %}{% set ns.seen = ns.seen + [i] %}{% endfor %}{{ x }} {{ ns.total }} {{ ns.seen }}"},
      {"each pass of a loop starts afresh", "{% set x = 1 %}{% for i in [1, 2] %}{{ x }}{% set x = i * 10 %}{{ x }}{% endfor %}{{ x }}|{% for i in [1, 2] %}{% if i == 2 %}{{ y }}{% endif %}{% set y = i %}{% endfor %}|{% if true %}{% set z = 3 %}{% endif %}{{ z }}"},
      {"macros see the variables around their definition", "{% for i in [1, 2] %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %}|{% set x = 1 %}{% macro n() %}{{ x }}{% endmacro %}{% for x in [7] %}{{ n() }}{% endfor %}|{% set ns = namespace(v=0) %}{% macro bump() %}{% set ns.v = ns.v + 1 %}{% endmacro %}{{ bump() }}{{ bump() }}{{ ns.v }}"},
      {"block set and filter block", "{% set body %} Text {{ 1 + 1 }} {% endset %}[{{ body }}]{% set up | upper %}x{% endset %}{{ up }}{% filter upper %}shout {{ s|trim }}{% endfilter %}"},
      {"macros", "{% macro greet(name, punct='!', times=1) %}{{ ('Hi ' ~ name ~ punct) * times }}{% endmacro %}{{ greet('Ann') }}|{{ greet('Bo', times=2) }}|{{ greet(name='Cy', punct='?') }}|{{ greet is callable }}"},
      {"recursive macro", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(10) }}"},
      {"string methods", "{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ s.split(',') }}|{{ s.split() }}|{{ 'a,b,,c'.split(',', 1) }}|{{ 'a b c'.rsplit(None, 1) }}|{{ s.replace('l', 'L') }}|{{ s.upper() }}|{{ s.lower() }}|{{ 'hello world'.title() }}|{{ 'hello'.capitalize() }}|{{ s.startswith('  He') }}|{{ s.endswith(('x', '  ')) }}|{{ s.find('W') }}|{{ s.count('l') }}|{{ '-'.join(['a', 'b']) }}|{{ 'xxhixx'.strip('x') }}|{{ 'ab'.replace('', '-') }}|{{ 'a\\nb\\r\\nc'.splitlines() }}|{{ '42'.isdigit() }}"},
      {"slicing", "{{ xs[::-1] }} {{ xs[1:] }} {{ xs[:-1] }} {{ xs[::2] }} {{ s[2:7] }} {{ 'héllo'[::-1] }} {{ 'héllo'[1] }} {{ xs[-1] }} {{ xs[10] }} {{ xs[5:1:-1] }}"},
      {"operators", "{{ 'a' in 'cat' }} {{ 2 in xs }} {{ 'b' in d }} {{ 5 not in xs }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 5 }} {{ 'a' ~ 1 ~ none }} {{ 'ab' * 3 }} {{ [1] + [2] }} {{ 1 == 1.0 }} {{ true == 1 }} {{ n or 'dflt' }} {{ 0 and 1 }} {{ 'x' if n else 'y' }} {{ -xs[0] }} {{ not n }}"},
      {"tests", "{{ n is none }} {{ d is mapping }} {{ xs is iterable }} {{ s is string }} {{ 1 is integer }} {{ 1.5 is float }} {{ true is boolean }} {{ false is false }} {{ 0 is false }} {{ 3 is odd }} {{ 4 is divisibleby 2 }} {{ missing is defined }} {{ missing is undefined }} {{ xs is sequence }} {{ 1 is number }} {{ 2 is eq 2 }} {{ 'a' is in 'abc' }} {{ s is not none }}"},
      {"filters", "{{ xs|length }} {{ s|length }} {{ s|trim }} {{ xs|first }} {{ xs|last }} {{ xs|join('-') }} {{ xs|sort }} {{ xs|sort(reverse=true) }} {{ xs|reverse|list }} {{ 'ab'|reverse }} {{ missing|default('dflt') }} {{ ''|default('e', true) }} {{ xs|max }} {{ xs|min }} {{ xs|sum }} {{ '3.7'|float }} {{ '12'|int }} {{ '0x1F'|int }} {{ '1e3'|int }} {{ 'x'|int(5) }} {{ 3.7|int }} {{ -2|abs }} {{ 2.567|round(2) }} {{ 2.5|round }} {{ 'x'|string }} {{ s|upper }} {{ s|lower }} {{ 'ab cd'|title }} {{ 'abc'|capitalize }} {{ d|items|list }} {{ d|dictsort }} {{ [1, 1, 2]|unique|list }} {{ 'a<b>&\"'|e }} {{ 'one two three'|wordcount }} {{ '%s-%05.1f'|format('a', 2.25) }} {{ 'line1\\nline2\\n\\nline4'|indent(2) }} {{ 'x\\ny'|indent(first=true) }}"},
      {"attribute filters", "{{ users|map(attribute='name')|join(',') }} {{ users|selectattr('age', 'gt', 30)|map(attribute='name')|list }} {{ users|rejectattr('age', 'gt', 30)|list|length }} {{ users|sort(attribute='name')|map(attribute='name')|list }} {{ users|sort(attribute='name', case_sensitive=true)|map(attribute='age')|list }} {{ xs|select('odd')|list }} {{ xs|reject('odd')|list }} {{ users|map(attribute='missing', default='?')|list }} {{ ['a','b']|map('upper')|list }} {{ users|sum(attribute='age') }}"},
      {"tojson", "{{ d|tojson }}|{{ d|tojson(indent=2) }}|{{ users|tojson(indent='\\t', sort_keys=true) }}|{{ d|tojson(separators=(',', ':')) }}|{{ 'é\"\\n\\u0001'|tojson }}|{{ 'é'|tojson(ensure_ascii=true) }}|{{ [1.0, 1e16, f, none, true]|tojson }}|{{ {}|tojson }} {{ []|tojson(indent=2) }}"},
      {"dict and list literals", "{% set m = {'k': 1, 'j': [1, 2], 'k': 3} %}{{ m }} {{ m.k }} {{ m['j'][1] }} {{ m.get('z', 'none') }} {{ m.get('k') }} {{ m.keys()|list }} {{ m.values()|list }} {{ dict(a=1, b=2) }} {{ ('a', 'b')[0] }} {{ [1, [2, 3]][1][0] }}"},
      {"undefined values", "[{{ missing }}][{{ d.missing }}][{{ missing|length }}][{{ n.attr }}][{% for x in missing %}x{% endfor %}][{{ missing|trim }}][{{ missing ~ 'x' }}][{{ xs.0 }}][{{ (d.a)[1] }}]"},
      {"percent formatting", "{{ '%d items, %s, %r, %.3f, %x, %5s|%-5s|' % (3, 'a', 'b', 1.23456, 255, 'r', 'l') }}{{ '%(a)s=%(b)d' % {'a': 'x', 'b': 2} }}{{ '100%%' % () }}"},
      {"string concatenation and escapes", "{{ 'a' 'b' }} {{ \"tab\\there\" }} {{ '\\u00e9\\x41\\101' }} {{ 'back\\\\slash' }} {{ 'line\\\nnext' }}"},
      {"unicode case and trimming", "{{ 'ÉCOLE'|lower }} {{ 'straße'|upper }} {{ '\u3000x\u00a0'|trim }}|{{ 'abc'|trim('ac') }} {{ '日本語'|reverse }} {{ '日本語'.find('語') }} {{ 'a'|center(5) }}"},
      {"numbers", "{{ 1_000 }} {{ 0x1F }} {{ 1e3 }} {{ 2.5e-3 }} {{ 1.5 + 1 }} {{ 10 / 4 }} {{ 9 // 2.0 }} {{ 7 % 2.5 }} {{ 2 ** -1 }} {{ 3 * 1.1 }} {{ 0.1 + 0.2 }} {{ 1e300 * 1e10 }} {{ 123456789.123 }}"},
      {"raise", "{% if messages is not defined %}{{ raise_exception('No messages: ' ~ 3) }}{% endif %}"},
      {"undefined attribute of undefined", "{{ missing.attr }}"},
      {"bad operand", "{{ 'a' + 1 }}"},
      {"unknown filter", "{{ 1|nonesuch }}"},
      {"syntax error", "{% if %}"},
      {"unclosed block", "{% for x in xs %}x"},
      {"mutating methods are refused", "{{ xs.append(4) }}"},
      {"private attributes are hidden", "{{ s.__class__ }}{{ d._x }}"},
      {"assign attribute of non-namespace", "{% set d.x = 1 %}"},
      {"namespace holding itself", "{% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}"},
      {"range too long", "{% for i in range(100001) %}{% endfor %}"},
      {"not iterable", "{% for x in 5 %}{% endfor %}"},
      {"comparison of mixed types", "{{ 1 < 'a' }}"},
  };
  std::vector<OracleCase> cases;
  for (const auto& [name, source] : templates) cases.push_back({name, source, data});
  testing::expectSameAsJinja(cases);
}

// Whole numbers past 2^63 - 1 (JSON carries them up to 2^64 - 1) stay integers in printing,
// arithmetic, comparisons and conversions, as in jinja2.
TEST(Templates, IntegersPast64BitsStayIntegersAsInJinja) {
  const Json data = Json::parse(R"({"huge": 9223372036854775808, "max": 18446744073709551615, "low": -9223372036854775808})");
  testing::expectSameAsJinja({
      {"printing", "{{ huge }} {{ max }} {{ low }} {{ 9223372036854775808 }} {{ [huge, max] }} {{ {'k': max} }} {{ huge|string }} {{ max|tojson }}", data},
      {"arithmetic", "{{ huge + 1 }} {{ max * 2 }} {{ -huge }} {{ low - 1 }} {{ max // 3 }} {{ max % 7 }} {{ -max // 2 }} {{ 2 ** 100 }} {{ huge / 2 }} {{ huge|abs }} {{ low|abs }}", data},
      {"comparisons", "{{ huge > 9223372036854775807 }} {{ huge == 9223372036854775808 }} {{ max in [max] }} {{ [max, huge]|max }} {{ [max, huge]|sort }} {{ huge is integer }} {{ max is odd }}", data},
      {"conversions", "{{ '99999999999999999999'|int }} {{ 1e20|int }} {{ '%d|%25d|%-22d|%+d' % (huge, max, huge, max) }} {{ huge|float }} {{ 'ab'[huge:] }} {{ [1, 2][:huge] }}", data},
  });
}

TEST(Templates, ErrorsNameTheirPlaceAndBoundsHold) {
  struct Case {
    const char* name;
    std::string source;
    TemplateErrc code;
    const char* detail;  // a part of what()
  };
  const Case cases[] = {
      {"syntax", "line one\n  {{ 1 + }}", TemplateErrc::syntax, "line 2, column 10"},
      {"unknown tag", "{% include 'x' %}", TemplateErrc::syntax, "line 1, column 1"},
      {"break outside loop", "{% break %}", TemplateErrc::syntax, "outside of a loop"},
      {"render", "ok\n{{ missing.x }}", TemplateErrc::render, "line 2, column 11: 'missing' is undefined"},
      {"raised", "{{ raise_exception('No system role') }}", TemplateErrc::raised, "raised an error: No system role"},
      {"endless nested loops", "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}",
       TemplateErrc::limit, "too many steps"},
      {"unbounded recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", TemplateErrc::limit,
       "nest too deeply"},
      {"huge output", "{% set s = 'x' * 1000000 %}{% for i in range(100) %}{{ s }}{% endfor %}", TemplateErrc::limit,
       "too large"},
      {"doubling string", "{% set ns = namespace(s='xx') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       TemplateErrc::limit, "too large"},
      {"string repeat", "{{ 'x' * 100000000000 }}", TemplateErrc::limit, "too large"},
      {"deep nesting", "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}", TemplateErrc::syntax,
       "nest too deeply"},
      {"deep expression", "{{ " + std::string(5000, '-') + "1 }}", TemplateErrc::limit, "nests too deeply"},
      {"integer overflow", "{{ 170141183460469231731687303715884105727 + 1 }}", TemplateErrc::limit, "overflow"},
      {"integer literal too large", "{{ 170141183460469231731687303715884105728 }}", TemplateErrc::syntax, "too large"},
      {"format width", "{{ '%99999999999s' % 'x' }}", TemplateErrc::limit, "width or precision is too large"},
      {"list nested in itself", "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}{% set ns.l = [ns.l] %}{% endfor %}",
       TemplateErrc::limit, "line 1, column 57: values nest too deeply"},
      {"chain of namespaces printed",
       "{% set ns = namespace(n=none) %}{% for i in range(5000) %}{% set ns.n = namespace(p=ns.n) %}{% endfor %}{{ ns }}",
       TemplateErrc::limit, "nest too deeply"},
      {"deep recursion of deep expressions",
       "{% macro f(n) %}{{ " + std::string(60, '-') + "f(n) }}{% endmacro %}{{ f(0) }}",
       TemplateErrc::limit, "nests too deeply while rendering"},
  };
  TemplateLimits limits;
  limits.maxSteps = 2'000'000;
  limits.maxOutputBytes = 4 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Template::parse(c.source).render(Json{{"xs", {1}}}, limits);
      ADD_FAILURE() << "rendered";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
    }
  }
}

// A worker thread with a small stack renders a deeply recursive template to a limit error, not
// a stack overflow.
TEST(Templates, DeepRecursionOnASmallStackIsALimitError) {
  struct Run {
    std::string source;
    std::string error;
    bool rendered = false;
  } run{"{% macro f(n) %}{{ " + std::string(60, '-') + "f(n) }}{% endmacro %}{{ f(0) }}", "", false};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto& r = *static_cast<Run*>(p);
                  try {
                    Template::parse(r.source).render(Json::object());
                    r.rendered = true;
                  } catch (const TemplateError& e) {
                    r.error = e.what();
                  }
                  return nullptr;
                },
                &run),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(run.rendered);
  EXPECT_NE(run.error.find("nests too deeply while rendering"), std::string::npos) << run.error;
}

TEST(Templates, StrftimeNowFormatsTheLocalTime) {
  const std::string year = Template::parse("{{ strftime_now('%Y') }}").render(Json::object());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_TRUE(year == std::to_string(local.tm_year + 1900) || year == std::to_string(local.tm_year + 1899)) << year;
}

}  // namespace
}  // namespace platform::templates
