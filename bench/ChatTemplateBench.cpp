// Renders a 200-message conversation (with tools and tool calls) through Qwen3's chat template,
// and the same render with python3-jinja2 set up as the hub's renderers are (Tests/Support/
// jinja_oracle.py), timed by python in the same run. "ratioToJinja" is our time over jinja2's.
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Platform/Templates/Template.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

using Json = nlohmann::ordered_json;

struct Fixture {
  Fixture() {
    std::ifstream in(testsupport::depsDir() / "tokenizers/qwen3/tokenizer_config.json");
    source = Json::parse(in)["chat_template"].get<std::string>();
    Json messages = Json::array({{{"role", "system"}, {"content", "You summarise meetings."}}});
    for (int i = 0; messages.size() < 200; ++i) {
      messages.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i) + ": what was decided about item " + std::to_string(i) + "?"}});
      Json reply = {{"role", "assistant"}, {"content", "<think>\nLooking it up.\n</think>\n\nLet me check item " + std::to_string(i) + "."}};
      if (i % 3 == 0)
        reply["tool_calls"] = Json::array({{{"function", {{"name", "lookup"}, {"arguments", {{"item", i}, {"verbose", true}}}}}}});
      messages.push_back(reply);
      if (i % 3 == 0) messages.push_back({{"role", "tool"}, {"content", "{\"decision\": \"approved\"}"}});
    }
    context = {{"messages", messages},
               {"tools", Json::array({Json::parse(R"({"type": "function", "function": {"name": "lookup",
                   "parameters": {"type": "object", "properties": {"item": {"type": "integer"}}}}})")})},
               {"add_generation_prompt", true},
               {"enable_thinking", false}};
  }
  std::string source;
  Json context;
  testsupport::ScratchDir dir{"chat-template-bench"};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double jinjaSecondsPerRender();

void BM_OurRender(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto tmpl = platform::templates::Template::parse(f.source);
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) bytes = tmpl.render(f.context).size();
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.counters["outputBytes"] = static_cast<double>(bytes);
  if (const double jinja = jinjaSecondsPerRender(); jinja > 0) state.counters["ratioToJinja"] = ours / jinja;
}
BENCHMARK(BM_OurRender)->Unit(benchmark::kMillisecond);

// python times 20 renders of the compiled template and prints the mean in seconds; -1 when it
// could not run.
double jinjaSecondsPerRender() {
  Fixture& f = fixture();
  std::ofstream(f.dir / "case.json") << Json{{"template", f.source}, {"context", f.context}}.dump();
  const std::string script =
      "import sys, json, time\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import jinja_oracle\n"
      "case = json.load(open(sys.argv[2]))\n"
      "t = jinja_oracle.make_environment().from_string(case['template'])\n"
      "t.render(**case['context'])\n"
      "start = time.perf_counter()\n"
      "for _ in range(20): t.render(**case['context'])\n"
      "print((time.perf_counter() - start) / 20)\n";
  std::string out;
  if (testsupport::runToolCapture({testsupport::kPython, "-c", script, (testsupport::sourceDir() / "Tests/Support").string(),
                                   (f.dir / "case.json").string()},
                                  out) != 0)
    return -1;
  return std::stod(out);
}

void BM_Jinja2Render(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = jinjaSecondsPerRender();
    if (seconds < 0) return state.SkipWithError("python3-jinja2 did not run");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Jinja2Render)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
