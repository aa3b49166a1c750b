#pragma once
// A sandboxed interpreter for the Jinja subset that model chat templates are written in, set up
// as the model hub's own renderers set up theirs: trim_blocks and lstrip_blocks on, the globals
// `raise_exception(message)`, `strftime_now(format)`, `range`, `namespace` and `dict`, and a
// `tojson` filter with `indent`, `separators`, `sort_keys` and `ensure_ascii` (off by default).
// Output follows Python's formatting, so rendered prompts are byte-identical to the reference
// renderer: True/False/None, float repr, list and dict repr, and json.dumps' separators.
//
// Sandbox: a template sees only the context it is given and the globals above; it cannot read
// files, the environment or process state, and it cannot change the values it is given (as in an
// immutable sandbox, only `namespace()` objects can be assigned to). Loop iterations, macro
// recursion, nesting and output size are bounded; crossing a bound fails with TemplateErrc::limit.
// Every error but a raised one carries "line L, column C: ..." as its detail; `raise_exception`
// gives TemplateErrc::raised with the template's own message as the detail.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Common/Error.hpp"

namespace platform::templates {

enum class TemplateErrc { syntax, render, raised, limit };
std::string_view Message(TemplateErrc code);
using TemplateError = platform::Error<TemplateErrc>;

struct TemplateLimits {
  std::size_t maxOutputBytes = std::size_t{32} << 20;  // also bounds every string built
  std::size_t maxSteps = 20'000'000;                   // evaluation steps, loop iterations included
  std::size_t maxCallDepth = 64;                       // nested macro calls
  std::size_t maxItems = 1'000'000;                    // elements of one list or range
};

class Template {
 public:
  static Template parse(std::string_view source);  // throws TemplateError
  std::string render(const nlohmann::ordered_json& context) const;  // throws TemplateError
  std::string render(const nlohmann::ordered_json& context, const TemplateLimits& limits) const;

  struct Program;

 private:
  explicit Template(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace platform::templates
