// Any template text, rendered over a small conversation: output or a TemplateError, never a
// crash, a hang or unbounded memory (the limits are lowered so each input ends quickly).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/Templates/Template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::ordered_json context = nlohmann::ordered_json::parse(R"({
      "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi <b>é</b>"},
                   {"role": "assistant", "content": "<think>x</think>Hello", "tool_calls": [{"function": {"name": "f", "arguments": {"a": 1}}}]}],
      "tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}],
      "add_generation_prompt": true, "enable_thinking": false, "bos_token": "<s>"})");
  platform::templates::TemplateLimits limits;
  limits.maxSteps = 200000;
  limits.maxOutputBytes = 1 << 20;
  limits.maxItems = 100000;
  try {
    const auto tmpl = platform::templates::Template::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)tmpl.render(context, limits);
  } catch (const platform::templates::TemplateError&) {
  }
  return 0;
}
