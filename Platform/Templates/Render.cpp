// The interpreter: runs a parsed program over a context with Python's value semantics.

#include <pthread.h>
#include <time.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>

#include "Platform/Templates/Ast.hpp"

namespace platform::templates {

std::string_view Message(TemplateErrc code) {
  switch (code) {
    case TemplateErrc::syntax: return "the template is malformed";
    case TemplateErrc::render: return "the template failed to render";
    case TemplateErrc::raised: return "the template raised an error";
    case TemplateErrc::limit: return "the template exceeded a limit";
  }
  return "unknown template error";
}

namespace {

using Kind = Value::Kind;
// As the reference sandbox: a range may not be longer than this.
constexpr std::int64_t kMaxRange = 100000;

// Python's int() of a decimal text (spaces and underscores already gone): an optional sign, then
// digits; none for anything else or past the 128-bit range.
std::optional<Int> decimalInt(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, Int{10}, &v) || __builtin_sub_overflow(v, Int{c - '0'}, &v)) return std::nullopt;
  }
  // Accumulated as a negative number, so the most negative value parses too.
  if (!negative && v == kIntMin) return std::nullopt;
  return negative ? v : -v;
}

// %d of an integer too wide for printf, with Python's flags ('-', '+', ' ', '0'), width and
// precision (the least number of digits).
std::string formatWideDecimal(Int v, const std::string& flags, std::size_t width, std::optional<std::size_t> precision) {
  std::string digits = intToString(v);
  const bool negative = digits.front() == '-';
  if (negative) digits.erase(0, 1);
  if (precision && digits.size() < *precision) digits.insert(0, *precision - digits.size(), '0');
  const std::string sign = negative ? "-" : flags.find('+') != std::string::npos ? "+" : flags.find(' ') != std::string::npos ? " " : "";
  const std::size_t length = sign.size() + digits.size();
  const std::size_t pad = width > length ? width - length : 0;
  if (flags.find('-') != std::string::npos) return sign + digits + std::string(pad, ' ');
  if (flags.find('0') != std::string::npos && !precision) return sign + std::string(pad, '0') + digits;
  return std::string(pad, ' ') + sign + digits;
}

struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  // The argument at `index` or named `name`, else none.
  std::optional<Value> get(std::size_t index, std::string_view name) const {
    for (const auto& [key, value] : keywords)
      if (key == name) return value;
    if (index < positional.size()) return positional[index];
    return std::nullopt;
  }
};

struct Frame {
  std::vector<std::pair<std::string, Value>> vars;
  const Frame* parent = nullptr;

  const Value* find(std::string_view name) const {
    for (const Frame* f = this; f; f = f->parent)
      for (const auto& [key, value] : f->vars)
        if (key == name) return &value;
    return nullptr;
  }
  void set(const std::string& name, Value value) {
    for (auto& [key, existing] : vars)
      if (key == name) {
        existing = std::move(value);
        return;
      }
    vars.emplace_back(name, std::move(value));
  }
};

enum class Flow { normal, breakLoop, continueLoop };

bool isGlobalFunction(std::string_view name) {
  return name == "range" || name == "namespace" || name == "dict" || name == "raise_exception" ||
         name == "strftime_now";
}

locale_t utf8Locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

char32_t toUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8Locale()));
}
char32_t toLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8Locale()));
}
bool isAlpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(static_cast<wint_t>(c), utf8Locale());
}
bool isDigitCp(char32_t c) { return c >= '0' && c <= '9'; }
bool isUpperCp(char32_t c) { return toLower(c) != c; }
bool isLowerCp(char32_t c) { return toUpper(c) != c; }

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::vector<std::string> pySplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::string current;
  const auto cps = decodeUtf8(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const bool boundary = c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E ||
                          c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      appendUtf8(current, c);
      continue;
    }
    if (c == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') ++i;
    lines.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

class Interpreter {
 public:
  Interpreter(const TemplateLimits& limits, std::string& out) : limits_(limits), out_(out) {}
  // A namespace can hold itself ({% set ns.me = ns %}); emptying every one breaks such cycles.
  // Attributes are moved out of every namespace before any is released, so a long chain of
  // namespaces never unwinds recursively.
  ~Interpreter() {
    std::vector<std::pair<std::string, Value>> released;
    for (const auto& ns : namespaces_) {
      for (auto& attribute : ns->attributes) released.push_back(std::move(attribute));
      ns->attributes.clear();
    }
  }
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  void run(const Body& body, const nlohmann::ordered_json& context) {
    if (context.is_object()) {
      try {
        for (const auto& [key, value] : context.items()) root_.vars.emplace_back(key, fromJson(value));
      } catch (const DepthError&) {
        fail({}, "the context nests too deeply", TemplateErrc::limit);
      }
    } else if (!context.is_null())
      throw TemplateError(TemplateErrc::render, "line 1, column 1: the context must be an object");
    std::string* saved = current_;
    current_ = &out_;
    exec(body, root_);
    current_ = saved;
  }

 private:
  // ----- errors and bounds -----

  [[noreturn]] void fail(Position pos, const std::string& what, TemplateErrc code = TemplateErrc::render) const {
    throw TemplateError(code, "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) + ": " + what);
  }
  void step(Position pos, std::size_t count = 1) {
    steps_ += count;
    if (steps_ > limits_.maxSteps) fail(pos, "the template ran for too many steps", TemplateErrc::limit);
  }
  void checkSize(std::size_t bytes, Position pos) const {
    if (bytes > limits_.maxOutputBytes) fail(pos, "the output or a string grew too large", TemplateErrc::limit);
  }
  void checkItems(std::size_t count, Position pos) const {
    if (count > limits_.maxItems) fail(pos, "a list grew too long", TemplateErrc::limit);
  }
  void emit(std::string_view text, Position pos) {
    checkSize(current_->size() + text.size(), pos);
    if (current_ != &out_) checkSize(out_.size() + current_->size() + text.size(), pos);
    current_->append(text);
  }
  [[noreturn]] void undefinedError(const Value& v, Position pos) const {
    fail(pos, v.s.empty() ? std::string("a value is undefined") : "'" + v.s + "' is undefined");
  }

  // ----- statements -----

  Flow exec(const Body& body, Frame& frame) {
    for (const auto& stmt : body) {
      const Flow flow = execOne(*stmt, frame);
      if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
  }

  std::string capture(const Body& body, Frame& frame) {
    std::string buffer;
    std::string* saved = current_;
    current_ = &buffer;
    try {
      exec(body, frame);
    } catch (...) {
      current_ = saved;
      throw;
    }
    current_ = saved;
    return buffer;
  }

  // Bounds the interpreter's own recursion (statements, expressions and macro calls together),
  // so no template can exhaust the stack of the thread that renders it.
  // The count alone is not enough: frames are far larger in sanitized builds, and a renderer may
  // run on a thread with a small stack, so the stack in use is checked as well.
  struct Nesting {
    Nesting(Interpreter& in, Position pos) : interpreter(in) {
      const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
      if (++interpreter.nesting_ > kMaxNesting || here < interpreter.stackFloor_) {
        --interpreter.nesting_;
        interpreter.fail(pos, "the template nests too deeply while rendering", TemplateErrc::limit);
      }
    }
    ~Nesting() { --interpreter.nesting_; }
    Interpreter& interpreter;
  };
  static constexpr std::size_t kMaxNesting = 1000;

  // The lowest stack address rendering may reach: the thread's stack less a reserve for what runs
  // below the last checked frame (allocation, formatting, sanitizer runtimes).
  static std::uintptr_t stackFloor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr) return 0;
    return reinterpret_cast<std::uintptr_t>(low) + std::min<std::size_t>(size / 4, 256 * 1024);
  }

  Flow execOne(const Stmt& stmt, Frame& frame) {
    try {
      return execStatement(stmt, frame);
    } catch (const DepthError&) {
      fail(stmt.pos, "values nest too deeply", TemplateErrc::limit);
    }
  }

  Flow execStatement(const Stmt& stmt, Frame& frame) {
    Nesting nesting(*this, stmt.pos);
    step(stmt.pos);
    switch (stmt.kind) {
      case Stmt::Kind::text: emit(stmt.text, stmt.pos); return Flow::normal;
      case Stmt::Kind::output: {
        const Value v = eval(*stmt.expr, frame);
        if (v.kind == Kind::string) emit(v.s, stmt.pos);
        else emit(str(v), stmt.pos);
        return Flow::normal;
      }
      case Stmt::Kind::ifChain:
        for (std::size_t i = 0; i < stmt.conditions.size(); ++i)
          if (truthy(eval(*stmt.conditions[i], frame))) return exec(stmt.bodies[i], frame);
        if (stmt.bodies.size() > stmt.conditions.size()) return exec(stmt.bodies.back(), frame);
        return Flow::normal;
      case Stmt::Kind::forLoop: execFor(stmt, frame); return Flow::normal;
      case Stmt::Kind::set: {
        Value v = eval(*stmt.expr, frame);
        if (!stmt.text.empty()) {
          const Value* target = frame.find(stmt.targets[0]);
          if (!target || target->kind != Kind::ns)
            fail(stmt.pos, "cannot assign attribute on non-namespace object");
          auto& attributes = target->ns->attributes;
          for (auto& [key, existing] : attributes)
            if (key == stmt.text) {
              existing = std::move(v);
              return Flow::normal;
            }
          attributes.emplace_back(stmt.text, std::move(v));
          return Flow::normal;
        }
        assign(stmt, std::move(v), frame);
        return Flow::normal;
      }
      case Stmt::Kind::setBlock: {
        Value v = Value::string(capture(stmt.body, frame));
        if (stmt.expr) v = applyChain(*stmt.expr, std::move(v), frame);
        frame.set(stmt.targets[0], std::move(v));
        return Flow::normal;
      }
      case Stmt::Kind::macro: {
        Value v;
        v.kind = Kind::macro;
        v.macro = &stmt;
        v.s = stmt.text;
        if (&frame != &root_) {
          // A macro defined inside a loop or macro sees the variables around it, copied now so
          // that it may outlive their frames.
          auto closure = std::make_shared<Frame>();
          closure->parent = &root_;
          for (const Frame* f = &frame; f && f != &root_; f = f->parent)
            for (const auto& [name, value] : f->vars)
              if (!closure->find(name)) closure->vars.emplace_back(name, value);
          v.closure = std::move(closure);
        }
        frame.set(stmt.text, std::move(v));
        return Flow::normal;
      }
      case Stmt::Kind::breakLoop: return Flow::breakLoop;
      case Stmt::Kind::continueLoop: return Flow::continueLoop;
      case Stmt::Kind::filterBlock: {
        const Value v = applyChain(*stmt.expr, Value::string(capture(stmt.body, frame)), frame);
        emit(str(v), stmt.pos);
        return Flow::normal;
      }
      case Stmt::Kind::scope: return exec(stmt.body, frame);
    }
    return Flow::normal;
  }

  // A filter chain parsed over the placeholder name "" applied to `input`.
  Value applyChain(const Expr& chain, Value input, Frame& frame) {
    Frame inner{{{"", std::move(input)}}, &frame};
    return eval(chain, inner);
  }

  void assign(const Stmt& stmt, Value v, Frame& frame) {
    if (!stmt.targetIsTuple) {
      frame.set(stmt.targets[0], std::move(v));
      return;
    }
    const List items = iterate(v, stmt.pos);
    if (items.size() != stmt.targets.size())
      fail(stmt.pos, "cannot unpack " + std::to_string(items.size()) + " values into " +
                         std::to_string(stmt.targets.size()) + " names");
    for (std::size_t i = 0; i < items.size(); ++i) frame.set(stmt.targets[i], items[i]);
  }

  void execFor(const Stmt& stmt, Frame& frame) {
    const Value iterable = eval(*stmt.expr, frame);
    List items = iterate(iterable, stmt.expr->pos);
    Frame loopFrame{{}, &frame};
    if (stmt.condition) {
      List kept;
      for (auto& item : items) {
        step(stmt.pos);
        assign(stmt, item, loopFrame);
        if (truthy(eval(*stmt.condition, loopFrame))) kept.push_back(std::move(item));
      }
      items = std::move(kept);
      loopFrame.vars.clear();
    }
    if (items.empty()) {
      exec(stmt.elseBody, frame);
      return;
    }
    auto shared = std::make_shared<const List>(std::move(items));
    for (std::size_t i = 0; i < shared->size(); ++i) {
      step(stmt.pos);
      loopFrame.vars.clear();  // what one pass sets is not seen by the next
      assign(stmt, (*shared)[i], loopFrame);
      auto state = std::make_shared<LoopState>();
      state->index0 = i;
      state->items = shared;
      Value loop;
      loop.kind = Kind::loop;
      loop.loop = std::move(state);
      loopFrame.set("loop", std::move(loop));
      if (exec(stmt.body, loopFrame) == Flow::breakLoop) break;
    }
  }

  // ----- iteration -----

  List iterate(const Value& v, Position pos) {
    step(pos, v.isSequence() ? v.list->size() : v.kind == Kind::dict ? v.dict->size() : v.kind == Kind::string ? v.s.size() : 0);
    switch (v.kind) {
      case Kind::undefined: return {};
      case Kind::list:
      case Kind::tuple: return *v.list;
      case Kind::dict: {
        List keys;
        keys.reserve(v.dict->size());
        for (const auto& member : *v.dict) keys.push_back(member.first);
        return keys;
      }
      case Kind::string: {
        List chars;
        std::string one;
        for (char32_t cp : decodeUtf8(v.s)) {
          one.clear();
          appendUtf8(one, cp);
          chars.push_back(Value::string(one));
        }
        return chars;
      }
      case Kind::ns: {
        List keys;
        for (const auto& member : v.ns->attributes) keys.push_back(Value::string(member.first));
        return keys;
      }
      default: fail(pos, "'" + std::string(typeName(v)) + "' object is not iterable");
    }
  }

  // ----- expressions -----

  Value eval(const Expr& e, Frame& frame) {
    Nesting nesting(*this, e.pos);
    step(e.pos);
    switch (e.kind) {
      case Expr::Kind::constant: return e.value;
      case Expr::Kind::name: {
        if (const Value* v = frame.find(e.name)) return *v;
        if (isGlobalFunction(e.name)) return Value::function(e.name);
        return Value::undefined(e.name);
      }
      case Expr::Kind::getattr: return getAttribute(eval(*e.operands[0], frame), e.name, e.pos);
      case Expr::Kind::getitem: return getItem(eval(*e.operands[0], frame), eval(*e.operands[1], frame), e.pos);
      case Expr::Kind::slice: return slice(e, frame);
      case Expr::Kind::call: {
        const Value callee = eval(*e.operands[0], frame);
        Args args = evalArgs(e, frame, 1);
        return call(callee, args, e.pos);
      }
      case Expr::Kind::filter: {
        Value input = eval(*e.operands[0], frame);
        Args args = evalArgs(e, frame, 1);
        return filter(e.name, std::move(input), args, e.pos);
      }
      case Expr::Kind::test: {
        const Value input = eval(*e.operands[0], frame);
        Args args = evalArgs(e, frame, 1);
        const bool result = test(e.name, input, args, e.pos);
        return Value::boolean(result != e.negated);
      }
      case Expr::Kind::unary: {
        const Value v = eval(*e.operands[0], frame);
        if (e.name == "not") return Value::boolean(!truthy(v));
        if (v.isUndefined()) undefinedError(v, e.pos);
        if (e.name == "-") {
          if (v.kind == Kind::floating) return Value::floating(-v.f);
          if (v.kind == Kind::integer || v.kind == Kind::boolean) {
            const Int i = v.kind == Kind::boolean ? v.b : v.i;
            if (i == kIntMin) fail(e.pos, "integer overflow", TemplateErrc::limit);
            return Value::integer(-i);
          }
        } else if (v.isNumber()) {
          return v.kind == Kind::boolean ? Value::integer(v.b) : v;
        }
        fail(e.pos, "bad operand type for unary " + e.name + ": '" + std::string(typeName(v)) + "'");
      }
      case Expr::Kind::binary: {
        if (e.name == "and") {
          Value left = eval(*e.operands[0], frame);
          return truthy(left) ? eval(*e.operands[1], frame) : left;
        }
        if (e.name == "or") {
          Value left = eval(*e.operands[0], frame);
          return truthy(left) ? left : eval(*e.operands[1], frame);
        }
        return binary(e.name, eval(*e.operands[0], frame), eval(*e.operands[1], frame), e.pos);
      }
      case Expr::Kind::compare: {
        Value left = eval(*e.operands[0], frame);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(*e.operands[i + 1], frame);
          if (!compare(e.ops[i], left, right, e.pos)) return Value::boolean(false);
          left = std::move(right);
        }
        return Value::boolean(true);
      }
      case Expr::Kind::condition:
        if (truthy(eval(*e.operands[1], frame))) return eval(*e.operands[0], frame);
        if (e.operands.size() > 2) return eval(*e.operands[2], frame);
        return Value::undefined();
      case Expr::Kind::list:
      case Expr::Kind::tuple: {
        List items;
        items.reserve(e.operands.size());
        for (const auto& operand : e.operands) items.push_back(eval(*operand, frame));
        return Value::makeList(std::move(items), e.kind == Expr::Kind::tuple);
      }
      case Expr::Kind::dict: {
        Dict items;
        for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
          Value key = eval(*e.operands[i], frame);
          Value value = eval(*e.operands[i + 1], frame);
          if (!(key.kind == Kind::string || key.isNumber() || key.kind == Kind::none || key.kind == Kind::tuple))
            fail(e.pos, "unhashable type: '" + std::string(typeName(key)) + "'");
          bool replaced = false;
          for (auto& [existingKey, existing] : items)
            if (equals(existingKey, key)) {
              existing = value;
              replaced = true;
            }
          if (!replaced) items.emplace_back(std::move(key), std::move(value));
        }
        return Value::makeDict(std::move(items));
      }
    }
    return Value::undefined();
  }

  Args evalArgs(const Expr& e, Frame& frame, std::size_t from) {
    Args args;
    for (std::size_t i = from; i < e.operands.size(); ++i) args.positional.push_back(eval(*e.operands[i], frame));
    for (const auto& [key, expr] : e.keywords) args.keywords.emplace_back(key, eval(*expr, frame));
    return args;
  }

  // ----- attribute and item access -----

  static bool isDictMethod(std::string_view n) {
    return n == "items" || n == "keys" || n == "values" || n == "get" || n == "copy" || n == "pop" ||
           n == "update" || n == "setdefault" || n == "clear" || n == "popitem";
  }
  static bool isListMethod(std::string_view n) {
    return n == "index" || n == "count" || n == "append" || n == "extend" || n == "insert" || n == "pop" ||
           n == "remove" || n == "reverse" || n == "sort" || n == "clear" || n == "copy";
  }
  static bool isStringMethod(std::string_view n) {
    static const char* const names[] = {"startswith", "endswith", "split", "rsplit", "strip", "lstrip", "rstrip",
                                        "replace", "upper", "lower", "title", "capitalize", "swapcase", "find",
                                        "rfind", "index", "rindex", "count", "join", "splitlines", "isdigit",
                                        "isalpha", "isalnum", "isspace", "isupper", "islower", "removeprefix",
                                        "removesuffix", "format", "zfill", "center", "ljust", "rjust", "partition",
                                        "rpartition", "casefold", "isnumeric", "isdecimal", "istitle", "encode"};
    for (const char* name : names)
      if (n == name) return true;
    return false;
  }

  std::optional<Value> methodOf(const Value& obj, const std::string& name) const {
    switch (obj.kind) {
      case Kind::dict:
        if (isDictMethod(name)) return Value::method(obj, name);
        break;
      case Kind::list:
      case Kind::tuple:
        if (isListMethod(name) && (obj.kind == Kind::list || name == "index" || name == "count"))
          return Value::method(obj, name);
        break;
      case Kind::string:
        if (isStringMethod(name)) return Value::method(obj, name);
        break;
      default: break;
    }
    return std::nullopt;
  }

  Value loopAttribute(const Value& obj, const std::string& name) const {
    const LoopState& state = *obj.loop;
    const auto index = static_cast<std::int64_t>(state.index0);
    const auto length = static_cast<std::int64_t>(state.items->size());
    if (name == "index0") return Value::integer(index);
    if (name == "index") return Value::integer(index + 1);
    if (name == "revindex") return Value::integer(length - index);
    if (name == "revindex0") return Value::integer(length - index - 1);
    if (name == "first") return Value::boolean(index == 0);
    if (name == "last") return Value::boolean(index == length - 1);
    if (name == "length") return Value::integer(length);
    if (name == "depth") return Value::integer(1);
    if (name == "depth0") return Value::integer(0);
    if (name == "previtem") return index > 0 ? (*state.items)[state.index0 - 1] : Value::undefined("previtem");
    if (name == "nextitem") return index + 1 < length ? (*state.items)[state.index0 + 1] : Value::undefined("nextitem");
    if (name == "cycle") return Value::method(obj, name);
    return Value::undefined(name);
  }

  Value getAttribute(const Value& obj, const std::string& name, Position pos) const {
    if (obj.isUndefined()) undefinedError(obj, pos);
    if (!name.empty() && name[0] == '_') return Value::undefined(name);  // the sandbox hides private attributes
    if (auto method = methodOf(obj, name)) return *method;
    switch (obj.kind) {
      case Kind::dict:
        for (const auto& [key, value] : *obj.dict)
          if (key.kind == Kind::string && key.s == name) return value;
        break;
      case Kind::ns:
        for (const auto& [key, value] : obj.ns->attributes)
          if (key == name) return value;
        break;
      case Kind::loop: return loopAttribute(obj, name);
      default: break;
    }
    return Value::undefined(name);
  }

  // Indices past int64_t are past any sequence: they are clamped, which keeps their meaning.
  static std::optional<std::int64_t> asIndex(const Value& v) {
    if (v.kind == Kind::integer) return clampToInt64(v.i);
    if (v.kind == Kind::boolean) return v.b ? 1 : 0;
    return std::nullopt;
  }

  Value getItem(const Value& obj, const Value& key, Position pos) const {
    if (obj.isUndefined()) undefinedError(obj, pos);
    switch (obj.kind) {
      case Kind::dict:
        for (const auto& [k, value] : *obj.dict)
          if (equals(k, key)) return value;
        break;
      case Kind::list:
      case Kind::tuple:
        if (auto index = asIndex(key)) {
          const auto n = static_cast<std::int64_t>(obj.list->size());
          const std::int64_t i = *index < 0 ? *index + n : *index;
          if (i >= 0 && i < n) return (*obj.list)[static_cast<std::size_t>(i)];
          return Value::undefined();
        }
        break;
      case Kind::string:
        if (auto index = asIndex(key)) {
          const auto cps = decodeUtf8(obj.s);
          const auto n = static_cast<std::int64_t>(cps.size());
          const std::int64_t i = *index < 0 ? *index + n : *index;
          if (i >= 0 && i < n) {
            std::string one;
            appendUtf8(one, cps[static_cast<std::size_t>(i)]);
            return Value::string(one);
          }
          return Value::undefined();
        }
        break;
      default: break;
    }
    if (key.kind == Kind::string) return getAttribute(obj, key.s, pos);
    return Value::undefined();
  }

  Value slice(const Expr& e, Frame& frame) {
    const Value obj = eval(*e.operands[0], frame);
    std::optional<std::int64_t> bounds[3];
    for (int k = 0; k < 3; ++k) {
      if (!e.operands[static_cast<std::size_t>(k + 1)]) continue;
      const Value v = eval(*e.operands[static_cast<std::size_t>(k + 1)], frame);
      if (v.kind == Kind::none) continue;
      auto index = asIndex(v);
      if (!index) fail(e.pos, "slice indices must be integers or None");
      bounds[k] = index;
    }
    if (obj.isUndefined()) undefinedError(obj, e.pos);
    const std::int64_t stepValue = bounds[2].value_or(1);
    if (stepValue == 0) fail(e.pos, "slice step cannot be zero");
    const auto pick = [&](std::int64_t n) {
      // Python's slice.indices.
      std::vector<std::size_t> picked;
      std::int64_t start, stop;
      if (stepValue > 0) {
        start = bounds[0] ? (*bounds[0] < 0 ? std::max<std::int64_t>(*bounds[0] + n, 0) : std::min(*bounds[0], n)) : 0;
        stop = bounds[1] ? (*bounds[1] < 0 ? std::max<std::int64_t>(*bounds[1] + n, 0) : std::min(*bounds[1], n)) : n;
        for (std::int64_t i = start; i < stop; i += stepValue) picked.push_back(static_cast<std::size_t>(i));
      } else {
        start = bounds[0] ? (*bounds[0] < 0 ? std::max<std::int64_t>(*bounds[0] + n, -1) : std::min(*bounds[0], n - 1)) : n - 1;
        stop = bounds[1] ? (*bounds[1] < 0 ? std::max<std::int64_t>(*bounds[1] + n, -1) : std::min(*bounds[1], n - 1)) : -1;
        for (std::int64_t i = start; i > stop; i += stepValue) picked.push_back(static_cast<std::size_t>(i));
      }
      return picked;
    };
    if (obj.isSequence()) {
      List items;
      for (std::size_t i : pick(static_cast<std::int64_t>(obj.list->size()))) items.push_back((*obj.list)[i]);
      return Value::makeList(std::move(items), obj.kind == Kind::tuple);
    }
    if (obj.kind == Kind::string) {
      if (isAscii(obj.s)) {
        std::string out;
        for (std::size_t i : pick(static_cast<std::int64_t>(obj.s.size()))) out += obj.s[i];
        return Value::string(std::move(out));
      }
      const auto cps = decodeUtf8(obj.s);
      std::string out;
      for (std::size_t i : pick(static_cast<std::int64_t>(cps.size()))) appendUtf8(out, cps[i]);
      return Value::string(std::move(out));
    }
    fail(e.pos, "'" + std::string(typeName(obj)) + "' object is not subscriptable");
  }

  // ----- operators -----

  static double toDouble(const Value& v) {
    return v.kind == Kind::floating ? v.f : v.kind == Kind::boolean ? (v.b ? 1.0 : 0.0) : static_cast<double>(v.i);
  }
  static Int toInt(const Value& v) { return v.kind == Kind::boolean ? (v.b ? 1 : 0) : v.i; }
  // Python's int(x) of a finite float, exact; past the 128-bit range a limit error.
  Int intOfDouble(double d, Position pos) const {
    if (!(std::fabs(d) < 1.7014118346046923e38)) fail(pos, "integer overflow", TemplateErrc::limit);
    return static_cast<Int>(d);
  }

  [[noreturn]] void unsupported(const std::string& op, const Value& a, const Value& b, Position pos) const {
    if (a.isUndefined()) undefinedError(a, pos);
    if (b.isUndefined()) undefinedError(b, pos);
    fail(pos, "unsupported operand type(s) for " + op + ": '" + std::string(typeName(a)) + "' and '" +
                  std::string(typeName(b)) + "'");
  }

  Value repeat(const Value& seq, std::int64_t times, Position pos) {
    if (times <= 0) return seq.kind == Kind::string ? Value::string("") : Value::makeList({}, seq.kind == Kind::tuple);
    if (seq.kind == Kind::string) {
      checkSize(seq.s.size() * static_cast<std::size_t>(std::min<std::int64_t>(times, 1ll << 40)), pos);
      step(pos, seq.s.size() * static_cast<std::size_t>(times) / 64);
      std::string out;
      out.reserve(seq.s.size() * static_cast<std::size_t>(times));
      for (std::int64_t i = 0; i < times; ++i) out += seq.s;
      return Value::string(std::move(out));
    }
    checkItems(seq.list->size() * static_cast<std::size_t>(std::min<std::int64_t>(times, 1ll << 40)), pos);
    step(pos, seq.list->size() * static_cast<std::size_t>(times));
    List out;
    for (std::int64_t i = 0; i < times; ++i) out.insert(out.end(), seq.list->begin(), seq.list->end());
    return Value::makeList(std::move(out), seq.kind == Kind::tuple);
  }

  Value binary(const std::string& op, const Value& a, const Value& b, Position pos) {
    if (op == "~") {
      std::string text = str(a);
      text += str(b);
      checkSize(text.size(), pos);
      return Value::string(std::move(text));
    }
    const bool numbers = a.isNumber() && b.isNumber();
    const bool anyFloat = a.kind == Kind::floating || b.kind == Kind::floating;
    if (op == "+") {
      if (numbers) {
        if (anyFloat) return Value::floating(toDouble(a) + toDouble(b));
        Int r;
        if (__builtin_add_overflow(toInt(a), toInt(b), &r)) fail(pos, "integer overflow", TemplateErrc::limit);
        return Value::integer(r);
      }
      if (a.kind == Kind::string && b.kind == Kind::string) {
        checkSize(a.s.size() + b.s.size(), pos);
        return Value::string(a.s + b.s);
      }
      if (a.isSequence() && a.kind == b.kind) {
        checkItems(a.list->size() + b.list->size(), pos);
        List items = *a.list;
        items.insert(items.end(), b.list->begin(), b.list->end());
        return Value::makeList(std::move(items), a.kind == Kind::tuple);
      }
      unsupported(op, a, b, pos);
    }
    if (op == "-") {
      if (!numbers) unsupported(op, a, b, pos);
      if (anyFloat) return Value::floating(toDouble(a) - toDouble(b));
      Int r;
      if (__builtin_sub_overflow(toInt(a), toInt(b), &r)) fail(pos, "integer overflow", TemplateErrc::limit);
      return Value::integer(r);
    }
    if (op == "*") {
      if (numbers) {
        if (anyFloat) return Value::floating(toDouble(a) * toDouble(b));
        Int r;
        if (__builtin_mul_overflow(toInt(a), toInt(b), &r)) fail(pos, "integer overflow", TemplateErrc::limit);
        return Value::integer(r);
      }
      if ((a.kind == Kind::string || a.isSequence()) && b.isNumber() && b.kind != Kind::floating)
        return repeat(a, clampToInt64(toInt(b)), pos);
      if ((b.kind == Kind::string || b.isSequence()) && a.isNumber() && a.kind != Kind::floating)
        return repeat(b, clampToInt64(toInt(a)), pos);
      unsupported(op, a, b, pos);
    }
    if (op == "/") {
      if (!numbers) unsupported(op, a, b, pos);
      if (toDouble(b) == 0) fail(pos, "division by zero");
      return Value::floating(toDouble(a) / toDouble(b));
    }
    if (op == "//" || op == "%") {
      if (op == "%" && a.kind == Kind::string) return Value::string(percentFormat(a.s, b, pos));
      if (!numbers) unsupported(op, a, b, pos);
      if (toDouble(b) == 0) fail(pos, op == "%" ? "modulo by zero" : "division by zero");
      if (anyFloat) {
        const double x = toDouble(a), y = toDouble(b);
        double m = std::fmod(x, y);
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        if (op == "%") return Value::floating(m);
        return Value::floating(std::floor((x - m) / y + 0.5 - 0.5));
      }
      const Int x = toInt(a), y = toInt(b);
      if (x == kIntMin && y == -1) fail(pos, "integer overflow", TemplateErrc::limit);
      Int q = x / y, m = x % y;
      if (m != 0 && ((m < 0) != (y < 0))) m += y, q -= 1;
      return Value::integer(op == "%" ? m : q);
    }
    if (op == "**") {
      if (!numbers) unsupported(op, a, b, pos);
      if (!anyFloat && toInt(b) >= 0) {
        Int result = 1, base = toInt(a);
        for (Int e = toInt(b); e > 0; e >>= 1) {
          if (e & 1)
            if (__builtin_mul_overflow(result, base, &result)) fail(pos, "integer overflow", TemplateErrc::limit);
          if (e > 1 && __builtin_mul_overflow(base, base, &base)) fail(pos, "integer overflow", TemplateErrc::limit);
        }
        return Value::integer(result);
      }
      return Value::floating(std::pow(toDouble(a), toDouble(b)));
    }
    fail(pos, "unknown operator " + op);
  }

  bool contains(const Value& container, const Value& item, Position pos) const {
    switch (container.kind) {
      case Kind::undefined: return false;
      case Kind::string:
        if (item.kind != Kind::string)
          fail(pos, "'in <string>' requires string as left operand, not " + std::string(typeName(item)));
        return container.s.find(item.s) != std::string::npos;
      case Kind::list:
      case Kind::tuple:
        for (const auto& element : *container.list)
          if (equals(element, item)) return true;
        return false;
      case Kind::dict:
        for (const auto& member : *container.dict)
          if (equals(member.first, item)) return true;
        return false;
      case Kind::ns:
        for (const auto& member : container.ns->attributes)
          if (item.kind == Kind::string && member.first == item.s) return true;
        return false;
      default: fail(pos, "argument of type '" + std::string(typeName(container)) + "' is not iterable");
    }
  }

  bool compare(const std::string& op, const Value& a, const Value& b, Position pos) const {
    if (op == "==") return equals(a, b);
    if (op == "!=") return !equals(a, b);
    if (op == "in") return contains(b, a, pos);
    if (op == "notin") return !contains(b, a, pos);
    const auto ordered = [&](const Value& x, const Value& y) {
      auto r = lessThan(x, y);
      if (!r) {
        if (x.isUndefined()) undefinedError(x, pos);
        if (y.isUndefined()) undefinedError(y, pos);
        fail(pos, "'" + op + "' not supported between instances of '" + std::string(typeName(a)) + "' and '" +
                      std::string(typeName(b)) + "'");
      }
      return *r;
    };
    if (op == "<") return ordered(a, b);
    if (op == ">") return ordered(b, a);
    if (op == "<=") return !ordered(b, a);
    if (op == ">=") return !ordered(a, b);
    fail(pos, "unknown comparison " + op);
  }

  // Python's printf-style "%" formatting.
  std::string percentFormat(const std::string& format, const Value& args, Position pos) const {
    List values;
    const Value* mapping = nullptr;
    if (args.kind == Kind::tuple) values = *args.list;
    else if (args.kind == Kind::dict) mapping = &args, values.push_back(args);
    else values.push_back(args);
    std::size_t next = 0;
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%') {
        out += format[i];
        continue;
      }
      if (++i >= format.size()) fail(pos, "incomplete format");
      const Value* value = nullptr;
      if (format[i] == '(') {
        const std::size_t close = format.find(')', i);
        if (close == std::string::npos || !mapping) fail(pos, "format requires a mapping");
        const std::string key = format.substr(i + 1, close - i - 1);
        for (const auto& [k, v] : *mapping->dict)
          if (k.kind == Kind::string && k.s == key) value = &v;
        if (!value) fail(pos, "KeyError: '" + key + "'");
        i = close + 1;
      }
      std::string flags;
      while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) flags += format[i++];
      // Width and precision are read as numbers and bounded before anything is padded.
      const auto number = [&]() -> std::optional<std::size_t> {
        if (i >= format.size() || !std::isdigit(static_cast<unsigned char>(format[i]))) return std::nullopt;
        std::size_t n = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
          n = n * 10 + static_cast<std::size_t>(format[i++] - '0');
          if (n > 4096) fail(pos, "a format width or precision is too large", TemplateErrc::limit);
        }
        return n;
      };
      const std::size_t width = number().value_or(0);
      std::optional<std::size_t> precision;
      if (i < format.size() && format[i] == '.') {
        ++i;
        precision = number().value_or(0);
      }
      if (i >= format.size()) fail(pos, "incomplete format");
      const char conversion = format[i];
      if (conversion == '%') {
        out += '%';
        continue;
      }
      if (!value) {
        if (next >= values.size()) fail(pos, "not enough arguments for format string");
        value = &values[next++];
      }
      std::string spec = "%" + flags + std::to_string(width);
      if (precision) spec += "." + std::to_string(*precision);
      char buffer[8192];
      if (conversion == 's' || conversion == 'r' || conversion == 'a') {
        // Width and precision count code points.
        auto cps = decodeUtf8(conversion == 's' ? str(*value) : repr(*value));
        if (precision && *precision < cps.size()) cps.resize(*precision);
        const std::string text = encodeUtf8(cps);
        const std::size_t pad = width > cps.size() ? width - cps.size() : 0;
        out += flags.find('-') != std::string::npos ? text + std::string(pad, ' ') : std::string(pad, ' ') + text;
      } else if (std::string_view("diouxXc").find(conversion) != std::string_view::npos) {
        if (!value->isNumber()) fail(pos, "%" + std::string(1, conversion) + " format: a number is required");
        const Int v = value->kind == Kind::floating ? intOfDouble(value->f, pos) : toInt(*value);
        if (conversion == 'c') {
          if (v < 0 || v > 0x10FFFF) fail(pos, "%c arg not in range(0x110000)");
          appendUtf8(out, static_cast<char32_t>(v));
          continue;
        }
        const char c = conversion == 'i' || conversion == 'u' ? 'd' : conversion;
        if (v >= LLONG_MIN && v <= LLONG_MAX) {
          std::snprintf(buffer, sizeof buffer, (spec + "ll" + c).c_str(), static_cast<long long>(v));
          out += buffer;
        } else if (c == 'd') {
          out += formatWideDecimal(v, flags, width, precision);
        } else {
          fail(pos, std::string("%") + conversion + " format: the number is too large", TemplateErrc::limit);
        }
      } else if (std::string_view("eEfFgG").find(conversion) != std::string_view::npos) {
        if (!value->isNumber()) fail(pos, "%" + std::string(1, conversion) + " format: a number is required");
        std::snprintf(buffer, sizeof buffer, (spec + conversion).c_str(), toDouble(*value));
        out += buffer;
      } else {
        fail(pos, std::string("unsupported format character '") + conversion + "'");
      }
      checkSize(out.size(), pos);
    }
    if (!mapping && next < values.size()) fail(pos, "not all arguments converted during string formatting");
    return out;
  }

  // ----- calls -----

  Value call(const Value& callee, const Args& args, Position pos) {
    switch (callee.kind) {
      case Kind::macro: return callMacro(callee, args, pos);
      case Kind::function: return callGlobal(callee.s, args, pos);
      case Kind::method: return callMethod(*callee.self, callee.s, args, pos);
      case Kind::undefined: undefinedError(callee, pos);
      default: fail(pos, "'" + std::string(typeName(callee)) + "' object is not callable");
    }
  }

  Value callMacro(const Value& callee, const Args& args, Position pos) {
    const Stmt& macro = *callee.macro;
    if (++callDepth_ > limits_.maxCallDepth) fail(pos, "macros nest too deeply", TemplateErrc::limit);
    struct Unwind {
      std::size_t& depth;
      ~Unwind() { --depth; }
    } unwind{callDepth_};
    if (args.positional.size() > macro.params.size())
      fail(pos, "macro '" + macro.text + "' takes not more than " + std::to_string(macro.params.size()) + " argument(s)");
    Frame frame{{}, callee.closure ? static_cast<const Frame*>(callee.closure.get()) : &root_};
    for (const auto& [key, value] : args.keywords) {
      bool known = false;
      for (const auto& param : macro.params) known = known || param.first == key;
      if (!known) fail(pos, "macro '" + macro.text + "' takes no keyword argument '" + key + "'");
    }
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
      const auto& [name, fallback] = macro.params[i];
      if (auto given = args.get(i < args.positional.size() ? i : args.positional.size() + 100000, name))
        frame.set(name, *given);
      else if (fallback)
        frame.set(name, eval(*fallback, frame));
      else
        frame.set(name, Value::undefined(name));
    }
    frame.set(macro.text, callee);  // a macro may call itself
    return Value::string(capture(macro.body, frame));
  }

  Value callGlobal(const std::string& name, const Args& args, Position pos) {
    if (name == "raise_exception") {
      const auto message = args.get(0, "message");
      throw TemplateError(TemplateErrc::raised, message ? str(*message) : std::string());
    }
    if (name == "range") {
      std::vector<std::int64_t> numbers;  // clamped: a bound past int64_t makes a range too long anyway
      for (const auto& v : args.positional) {
        auto i = asIndex(v);
        if (!i) fail(pos, "range() takes integers, not '" + std::string(typeName(v)) + "'");
        numbers.push_back(*i);
      }
      std::int64_t start = 0, stop = 0, stepValue = 1;
      if (numbers.size() == 1) stop = numbers[0];
      else if (numbers.size() == 2 || numbers.size() == 3) start = numbers[0], stop = numbers[1];
      else fail(pos, "range() takes 1 to 3 arguments");
      if (numbers.size() == 3) stepValue = numbers[2];
      if (stepValue == 0) fail(pos, "range() arg 3 must not be zero");
      const double count = std::max(0.0, std::ceil((static_cast<double>(stop) - static_cast<double>(start)) /
                                                    static_cast<double>(stepValue)));
      if (count > static_cast<double>(kMaxRange))
        fail(pos, "range too big; ranges longer than " + std::to_string(kMaxRange) + " are not allowed",
             TemplateErrc::limit);
      step(pos, static_cast<std::size_t>(count));
      List items;
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i) items.push_back(Value::integer(start + i * stepValue));
      return Value::makeList(std::move(items));
    }
    if (name == "namespace" || name == "dict") {
      std::vector<std::pair<std::string, Value>> attributes;
      const auto put = [&](const std::string& key, const Value& value) {
        for (auto& [k, v] : attributes)
          if (k == key) return void(v = value);
        attributes.emplace_back(key, value);
      };
      for (const auto& v : args.positional) {
        if (v.kind != Kind::dict) fail(pos, name + "() takes a mapping or keyword arguments");
        for (const auto& [key, value] : *v.dict) put(str(key), value);
      }
      for (const auto& [key, value] : args.keywords) put(key, value);
      if (name == "dict") {
        Dict items;
        for (auto& [key, value] : attributes) items.emplace_back(Value::string(key), std::move(value));
        return Value::makeDict(std::move(items));
      }
      Value v;
      v.kind = Kind::ns;
      v.ns = std::make_shared<Namespace>(Namespace{std::move(attributes)});
      namespaces_.push_back(v.ns);
      return v;
    }
    if (name == "strftime_now") {
      const auto format = args.get(0, "format");
      if (!format || format->kind != Kind::string) fail(pos, "strftime_now() takes a format string");
      if (format->s.size() > 256) fail(pos, "the date format is too long", TemplateErrc::limit);
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char buffer[4096];
      const std::size_t n = std::strftime(buffer, sizeof buffer, format->s.c_str(), &local);
      return Value::string(std::string(buffer, n));
    }
    fail(pos, "unknown function " + name);
  }

  static std::string stripChars(const std::string& s, const std::optional<Value>& chars, bool left, bool right) {
    const auto cps = decodeUtf8(s);
    std::vector<char32_t> set;
    const bool whitespace = !chars || chars->kind == Kind::none;
    if (!whitespace) set = decodeUtf8(chars->s);
    const auto strip = [&](char32_t c) {
      return whitespace ? isPySpace(c) : std::find(set.begin(), set.end(), c) != set.end();
    };
    std::size_t begin = 0, end = cps.size();
    if (left)
      while (begin < end && strip(cps[begin])) ++begin;
    if (right)
      while (end > begin && strip(cps[end - 1])) --end;
    return encodeUtf8(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                            cps.begin() + static_cast<std::ptrdiff_t>(end)));
  }

  static std::string mapCase(const std::string& s, char32_t (*f)(char32_t)) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : decodeUtf8(s)) {
      if (c == 0xDF && f == toUpper) out += "SS";  // the one full case mapping prompts meet often
      else appendUtf8(out, f(c));
    }
    return out;
  }

  static std::string titleCase(const std::string& s) {
    std::string out;
    bool previousCased = false;
    for (char32_t c : decodeUtf8(s)) {
      const bool cased = isAlpha(c);
      appendUtf8(out, cased ? (previousCased ? toLower(c) : toUpper(c)) : c);
      previousCased = cased;
    }
    return out;
  }

  static std::string capitalize(const std::string& s) {
    std::string out;
    bool first = true;
    for (char32_t c : decodeUtf8(s)) {
      appendUtf8(out, first ? toUpper(c) : toLower(c));
      first = false;
    }
    return out;
  }

  Value splitString(const std::string& s, const std::optional<Value>& sepArg, std::int64_t maxSplit, bool fromRight,
                    Position pos) {
    List parts;
    const bool whitespace = !sepArg || sepArg->kind == Kind::none;
    if (whitespace) {
      const auto cps = decodeUtf8(s);
      std::vector<std::pair<std::size_t, std::size_t>> words;
      for (std::size_t i = 0; i < cps.size();) {
        while (i < cps.size() && isPySpace(cps[i])) ++i;
        if (i >= cps.size()) break;
        const std::size_t start = i;
        while (i < cps.size() && !isPySpace(cps[i])) ++i;
        words.emplace_back(start, i);
      }
      const auto text = [&](std::size_t a, std::size_t b) {
        return encodeUtf8(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(a), cps.begin() + static_cast<std::ptrdiff_t>(b)));
      };
      const auto trimmed = [&](std::size_t a, std::size_t b) {
        while (a < b && isPySpace(cps[a])) ++a;
        while (b > a && isPySpace(cps[b - 1])) --b;
        return text(a, b);
      };
      if (maxSplit < 0 || static_cast<std::size_t>(maxSplit) >= words.size()) {
        for (auto [a, b] : words) parts.push_back(Value::string(text(a, b)));
      } else if (!fromRight) {
        const auto m = static_cast<std::size_t>(maxSplit);
        for (std::size_t k = 0; k < m; ++k) parts.push_back(Value::string(text(words[k].first, words[k].second)));
        parts.push_back(Value::string(trimmed(words[m].first, cps.size())));
      } else {
        const auto m = static_cast<std::size_t>(maxSplit);
        const std::size_t keep = words.size() - m;
        parts.push_back(Value::string(trimmed(0, words[keep - 1].second)));
        for (std::size_t k = keep; k < words.size(); ++k) parts.push_back(Value::string(text(words[k].first, words[k].second)));
      }
      return Value::makeList(std::move(parts));
    }
    if (sepArg->kind != Kind::string) fail(pos, "must be str or None, not " + std::string(typeName(*sepArg)));
    const std::string& sep = sepArg->s;
    if (sep.empty()) fail(pos, "empty separator");
    std::vector<std::string> pieces;
    if (!fromRight) {
      std::size_t start = 0;
      for (;;) {
        const std::size_t at = (maxSplit >= 0 && static_cast<std::int64_t>(pieces.size()) >= maxSplit)
                                   ? std::string::npos
                                   : s.find(sep, start);
        if (at == std::string::npos) {
          pieces.push_back(s.substr(start));
          break;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + sep.size();
      }
    } else {
      std::size_t end = s.size();
      for (;;) {
        const std::size_t at = (maxSplit >= 0 && static_cast<std::int64_t>(pieces.size()) >= maxSplit) || end < sep.size()
                                   ? std::string::npos
                                   : s.rfind(sep, end - sep.size());
        if (at == std::string::npos) {
          pieces.push_back(s.substr(0, end));
          break;
        }
        pieces.push_back(s.substr(at + sep.size(), end - at - sep.size()));
        end = at;
      }
      std::reverse(pieces.begin(), pieces.end());
    }
    checkItems(pieces.size(), pos);
    for (auto& piece : pieces) parts.push_back(Value::string(std::move(piece)));
    return Value::makeList(std::move(parts));
  }

  std::string requireString(const std::optional<Value>& v, const char* what, Position pos) const {
    if (!v || v->kind != Kind::string) fail(pos, std::string(what) + " must be a string");
    return v->s;
  }

  Value callMethod(const Value& self, const std::string& name, const Args& args, Position pos) {
    if (self.kind == Kind::loop) {
      if (args.positional.empty()) fail(pos, "no items for cycling given");
      return args.positional[self.loop->index0 % args.positional.size()];
    }
    if (self.kind == Kind::dict) {
      if (name == "items") {
        List items;
        for (const auto& [key, value] : *self.dict) items.push_back(Value::makeList({key, value}, true));
        return Value::makeList(std::move(items));
      }
      if (name == "keys" || name == "values") {
        List items;
        for (const auto& [key, value] : *self.dict) items.push_back(name == "keys" ? key : value);
        return Value::makeList(std::move(items));
      }
      if (name == "get") {
        const auto key = args.get(0, "key");
        if (!key) fail(pos, "get expected at least 1 argument");
        for (const auto& [k, value] : *self.dict)
          if (equals(k, *key)) return value;
        return args.get(1, "default").value_or(Value::none());
      }
      if (name == "copy") return self;
      fail(pos, "access to attribute '" + name + "' of 'dict' object is unsafe.");
    }
    if (self.isSequence()) {
      if (name == "index" || name == "count") {
        const auto item = args.get(0, "value");
        if (!item) fail(pos, name + " expected 1 argument");
        std::int64_t count = 0;
        for (std::size_t i = 0; i < self.list->size(); ++i)
          if (equals((*self.list)[i], *item)) {
            if (name == "index") return Value::integer(static_cast<std::int64_t>(i));
            ++count;
          }
        if (name == "index") fail(pos, "the value is not in the list");
        return Value::integer(count);
      }
      if (name == "copy") return self;
      fail(pos, "access to attribute '" + name + "' of '" + std::string(typeName(self)) + "' object is unsafe.");
    }
    // Strings.
    const std::string& s = self.s;
    const auto arg = [&](std::size_t i, std::string_view key) { return args.get(i, key); };
    if (name == "startswith" || name == "endswith") {
      const auto affix = arg(0, "prefix");
      if (!affix) fail(pos, name + " takes at least 1 argument");
      std::vector<std::string> options;
      if (affix->kind == Kind::string) options.push_back(affix->s);
      else if (affix->kind == Kind::tuple)
        for (const auto& v : *affix->list) options.push_back(requireString(v, "a tuple element", pos));
      else fail(pos, name + " first arg must be str or a tuple of str");
      for (const auto& option : options) {
        if (name == "startswith" ? s.starts_with(option) : s.ends_with(option)) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    if (name == "split" || name == "rsplit") {
      const auto maxSplit = arg(1, "maxsplit");
      return splitString(s, arg(0, "sep"), maxSplit ? clampToInt64(toInt(*maxSplit)) : -1, name == "rsplit", pos);
    }
    if (name == "strip") return Value::string(stripChars(s, arg(0, "chars"), true, true));
    if (name == "lstrip") return Value::string(stripChars(s, arg(0, "chars"), true, false));
    if (name == "rstrip") return Value::string(stripChars(s, arg(0, "chars"), false, true));
    if (name == "replace") {
      const std::string from = requireString(arg(0, "old"), "replace() old", pos);
      const std::string to = requireString(arg(1, "new"), "replace() new", pos);
      const auto countArg = arg(2, "count");
      return Value::string(replaceAll(s, from, to, countArg ? clampToInt64(toInt(*countArg)) : -1, pos));
    }
    if (name == "upper") return Value::string(mapCase(s, toUpper));
    if (name == "lower" || name == "casefold") return Value::string(mapCase(s, toLower));
    if (name == "title") return Value::string(titleCase(s));
    if (name == "capitalize") return Value::string(capitalize(s));
    if (name == "swapcase")
      return Value::string(mapCase(s, [](char32_t c) { return isUpperCp(c) ? toLower(c) : toUpper(c); }));
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count") {
      const std::string needle = requireString(arg(0, "sub"), (name + "() argument").c_str(), pos);
      if (name == "count") {
        if (needle.empty()) return Value::integer(static_cast<std::int64_t>(codePointCount(s) + 1));
        std::int64_t n = 0;
        for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
        return Value::integer(n);
      }
      const std::size_t at = (name == "find" || name == "index") ? s.find(needle) : s.rfind(needle);
      if (at == std::string::npos) {
        if (name == "index" || name == "rindex") fail(pos, "substring not found");
        return Value::integer(-1);
      }
      return Value::integer(static_cast<std::int64_t>(codePointCount(std::string_view(s).substr(0, at))));
    }
    if (name == "join") {
      const auto items = arg(0, "iterable");
      if (!items) fail(pos, "join() takes exactly one argument");
      std::string out;
      bool first = true;
      for (const auto& item : iterate(*items, pos)) {
        if (item.kind != Kind::string) fail(pos, "sequence item: expected str instance, " + std::string(typeName(item)) + " found");
        if (!first) out += s;
        first = false;
        out += item.s;
        checkSize(out.size(), pos);
      }
      return Value::string(std::move(out));
    }
    if (name == "splitlines") {
      List lines;
      for (auto& line : pySplitLines(s)) lines.push_back(Value::string(std::move(line)));
      return Value::makeList(std::move(lines));
    }
    if (name == "isdigit" || name == "isnumeric" || name == "isdecimal" || name == "isalpha" || name == "isalnum" ||
        name == "isspace") {
      const auto cps = decodeUtf8(s);
      if (cps.empty()) return Value::boolean(false);
      for (char32_t c : cps) {
        bool ok = false;
        if (name == "isalpha") ok = isAlpha(c);
        else if (name == "isalnum") ok = isAlpha(c) || isDigitCp(c);
        else if (name == "isspace") ok = isPySpace(c);
        else ok = isDigitCp(c);
        if (!ok) return Value::boolean(false);
      }
      return Value::boolean(true);
    }
    if (name == "isupper" || name == "islower") {
      bool cased = false;
      for (char32_t c : decodeUtf8(s)) {
        if (isUpperCp(c)) {
          if (name == "islower") return Value::boolean(false);
          cased = true;
        } else if (isLowerCp(c)) {
          if (name == "isupper") return Value::boolean(false);
          cased = true;
        }
      }
      return Value::boolean(cased);
    }
    if (name == "removeprefix" || name == "removesuffix") {
      const std::string affix = requireString(arg(0, "affix"), (name + "() argument").c_str(), pos);
      if (name == "removeprefix" && s.starts_with(affix)) return Value::string(s.substr(affix.size()));
      if (name == "removesuffix" && s.ends_with(affix) && !affix.empty()) return Value::string(s.substr(0, s.size() - affix.size()));
      return self;
    }
    fail(pos, "the string method '" + name + "' is not supported");
  }

  std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, std::int64_t count,
                         Position pos) const {
    std::string out;
    if (from.empty()) {
      std::int64_t done = 0;
      for (char32_t c : decodeUtf8(s)) {
        if (count < 0 || done < count) out += to, ++done;
        appendUtf8(out, c);
        checkSize(out.size(), pos);
      }
      if (count < 0 || done < count) out += to;
      return out;
    }
    std::size_t start = 0;
    std::int64_t done = 0;
    for (std::size_t at = s.find(from); at != std::string::npos && (count < 0 || done < count);
         at = s.find(from, start)) {
      out.append(s, start, at - start);
      out += to;
      checkSize(out.size(), pos);
      start = at + from.size();
      ++done;
    }
    out.append(s, start, std::string::npos);
    checkSize(out.size(), pos);
    return out;
  }

  // ----- filters -----

  // Jinja's attribute paths: "a.b.0" looks up "a", then "b", then item 0.
  Value attributePath(const Value& v, const Value& path, Position pos) const {
    if (path.kind != Kind::string) return getItem(v, path, pos);
    Value current = v;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = path.s.find('.', start);
      const std::string part = path.s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      current = numeric ? getItem(current, Value::integer(std::stoll(part)), pos) : getItem(current, Value::string(part), pos);
      if (dot == std::string::npos) return current;
      if (current.isUndefined()) return current;
      start = dot + 1;
    }
  }

  // A sort key: strings lower-cased unless case-sensitive.
  Value sortKey(const Value& v, bool caseSensitive) const {
    if (!caseSensitive && v.kind == Kind::string) return Value::string(mapCase(v.s, toLower));
    return v;
  }

  bool sortLess(const Value& a, const Value& b, Position pos) const {
    const auto r = lessThan(a, b);
    if (!r) fail(pos, "'<' not supported between instances of '" + std::string(typeName(a)) + "' and '" + std::string(typeName(b)) + "'");
    return *r;
  }

  static std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  }

  std::optional<double> parseFloat(const std::string& text) const {
    std::string t = stripChars(text, std::nullopt, true, true);
    std::string cleaned;
    for (char c : t)
      if (c != '_') cleaned += c;
    if (cleaned.empty() || cleaned.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // no hex floats
    char* end = nullptr;
    const double v = std::strtod(cleaned.c_str(), &end);
    if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
    return v;
  }

  Value filter(const std::string& name, Value v, const Args& args, Position pos) {
    const auto arg = [&](std::size_t i, std::string_view key) { return args.get(i, key); };
    if (name == "tojson") {
      JsonStyle style;
      if (auto ascii = arg(0, "ensure_ascii")) style.ensureAscii = truthy(*ascii);
      const auto indent = arg(1, "indent");
      if (indent && indent->kind != Kind::none) {
        if (indent->kind == Kind::string) style.indent = indent->s;
        else if (indent->kind == Kind::integer) style.indent = std::string(static_cast<std::size_t>(std::clamp<Int>(indent->i, 0, 64)), ' ');
        else fail(pos, "tojson indent must be an integer or a string");
        style.itemSeparator = ",";
      }
      if (auto separators = arg(2, "separators"); separators && separators->kind != Kind::none) {
        if (!separators->isSequence() || separators->list->size() != 2 || (*separators->list)[0].kind != Kind::string ||
            (*separators->list)[1].kind != Kind::string)
          fail(pos, "tojson separators must be a pair of strings");
        style.itemSeparator = (*separators->list)[0].s;
        style.keySeparator = (*separators->list)[1].s;
      }
      if (auto sortKeys = arg(3, "sort_keys")) style.sortKeys = truthy(*sortKeys);
      std::string failure;
      auto text = toJson(v, style, failure);
      if (!text) fail(pos, failure);
      checkSize(text->size(), pos);
      return Value::string(std::move(*text));
    }
    if (name == "trim") {
      if (v.isUndefined()) return Value::string("");
      return Value::string(stripChars(str(v), arg(0, "chars"), true, true));
    }
    if (name == "length" || name == "count") {
      switch (v.kind) {
        case Kind::undefined: return Value::integer(0);
        case Kind::string: return Value::integer(static_cast<std::int64_t>(codePointCount(v.s)));
        case Kind::list:
        case Kind::tuple: return Value::integer(static_cast<std::int64_t>(v.list->size()));
        case Kind::dict: return Value::integer(static_cast<std::int64_t>(v.dict->size()));
        case Kind::ns: return Value::integer(static_cast<std::int64_t>(v.ns->attributes.size()));
        default: fail(pos, "object of type '" + std::string(typeName(v)) + "' has no len()");
      }
    }
    if (name == "string") return Value::string(str(v));
    if (name == "safe") return v;
    if (name == "e" || name == "escape") return Value::string(htmlEscape(str(v)));
    if (name == "upper") return Value::string(mapCase(str(v), toUpper));
    if (name == "lower") return Value::string(mapCase(str(v), toLower));
    if (name == "title") return Value::string(titleCase(str(v)));
    if (name == "capitalize") return Value::string(capitalize(str(v)));
    if (name == "default" || name == "d") {
      const bool boolean = arg(1, "boolean").has_value() && truthy(*arg(1, "boolean"));
      if (v.isUndefined() || (boolean && !truthy(v))) return arg(0, "default_value").value_or(Value::string(""));
      return v;
    }
    if (name == "first" || name == "last") {
      if (v.isUndefined()) return Value::undefined();
      const List items = iterate(v, pos);
      if (items.empty()) return Value::undefined();
      return name == "first" ? items.front() : items.back();
    }
    if (name == "list") return Value::makeList(iterate(v, pos));
    if (name == "items") {
      if (v.isUndefined()) return Value::makeList({});
      if (v.kind != Kind::dict) fail(pos, "can only get item pairs from a mapping");
      return callMethod(v, "items", {}, pos);
    }
    if (name == "join") {
      const auto separator = arg(0, "d");
      const auto attribute = arg(1, "attribute");
      std::string out;
      bool first = true;
      for (const auto& item : iterate(v, pos)) {
        if (!first) out += separator ? str(*separator) : std::string();
        first = false;
        out += str(attribute ? attributePath(item, *attribute, pos) : item);
        checkSize(out.size(), pos);
      }
      return Value::string(std::move(out));
    }
    if (name == "reverse") {
      if (v.kind == Kind::string) {
        auto cps = decodeUtf8(v.s);
        std::reverse(cps.begin(), cps.end());
        return Value::string(encodeUtf8(cps));
      }
      List items = iterate(v, pos);
      std::reverse(items.begin(), items.end());
      return Value::makeList(std::move(items));
    }
    if (name == "replace") {
      const std::string s = str(v);
      const std::string from = str(arg(0, "old").value_or(Value::string("")));
      const std::string to = str(arg(1, "new").value_or(Value::string("")));
      const auto countArg = arg(2, "count");
      return Value::string(replaceAll(s, from, to, countArg && countArg->kind != Kind::none ? clampToInt64(toInt(*countArg)) : -1, pos));
    }
    if (name == "int") {
      const Value fallback = arg(0, "default").value_or(Value::integer(0));
      if (v.kind == Kind::integer) return v;
      if (v.kind == Kind::boolean) return Value::integer(v.b);
      if (v.kind == Kind::floating) {
        if (!std::isfinite(v.f)) return fallback;
        return Value::integer(intOfDouble(v.f, pos));
      }
      if (v.kind == Kind::string) {
        std::string t = stripChars(v.s, std::nullopt, true, true);
        std::string cleaned;
        for (char c : t)
          if (c != '_') cleaned += c;
        if (auto i = decimalInt(cleaned)) return Value::integer(*i);
        if (auto d = parseFloat(v.s); d && std::isfinite(*d)) return Value::integer(intOfDouble(*d, pos));
      }
      return fallback;
    }
    if (name == "float") {
      const Value fallback = arg(0, "default").value_or(Value::floating(0.0));
      if (v.isNumber()) return Value::floating(toDouble(v));
      if (v.kind == Kind::string)
        if (auto d = parseFloat(v.s)) return Value::floating(*d);
      return fallback;
    }
    if (name == "abs") {
      if (v.kind == Kind::floating) return Value::floating(std::fabs(v.f));
      if (v.isNumber()) {
        const Int i = toInt(v);
        if (i == kIntMin) fail(pos, "integer overflow", TemplateErrc::limit);
        return Value::integer(i < 0 ? -i : i);
      }
      fail(pos, "bad operand type for abs(): '" + std::string(typeName(v)) + "'");
    }
    if (name == "round") {
      if (!v.isNumber()) fail(pos, "round() needs a number");
      const std::int64_t precision = clampToInt64(toInt(arg(0, "precision").value_or(Value::integer(0))));
      const std::string method = str(arg(1, "method").value_or(Value::string("common")));
      const double x = toDouble(v);
      const double scale = std::pow(10.0, static_cast<double>(precision));
      if (method == "ceil") return Value::floating(std::ceil(x * scale) / scale);
      if (method == "floor") return Value::floating(std::floor(x * scale) / scale);
      if (method != "common") fail(pos, "method must be common, ceil or floor");
      if (precision < 0 || precision > 300) return Value::floating(std::nearbyint(x * scale) / scale);
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(precision), x);  // round-half-even on the exact value
      return Value::floating(std::strtod(buffer, nullptr));
    }
    if (name == "indent") {
      const auto widthArg = arg(0, "width");
      const std::string indentation = widthArg && widthArg->kind == Kind::string
                                          ? widthArg->s
                                          : std::string(static_cast<std::size_t>(std::clamp<Int>(widthArg ? toInt(*widthArg) : 4, 0, 256)), ' ');
      const bool first = arg(1, "first").has_value() && truthy(*arg(1, "first"));
      const bool blank = arg(2, "blank").has_value() && truthy(*arg(2, "blank"));
      std::vector<std::string> lines = pySplitLines(str(v) + "\n");
      std::string out;
      if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" + indentation : "") + lines[i];
      } else if (!lines.empty()) {
        out = lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + (lines[i].empty() ? lines[i] : indentation + lines[i]);
      }
      if (first) out = indentation + out;
      checkSize(out.size(), pos);
      return Value::string(std::move(out));
    }
    if (name == "wordcount") {
      std::int64_t words = 0;
      bool inWord = false;
      for (char32_t c : decodeUtf8(str(v))) {
        const bool wordChar = isAlpha(c) || isDigitCp(c) || c == '_';
        if (wordChar && !inWord) ++words;
        inWord = wordChar;
      }
      return Value::integer(words);
    }
    if (name == "center") {
      const std::string text = str(v);
      const auto width = static_cast<std::int64_t>(std::clamp<Int>(toInt(arg(0, "width").value_or(Value::integer(80))), 0, 1 << 20));
      const auto length = static_cast<std::int64_t>(codePointCount(text));
      if (width <= length) return Value::string(text);
      const std::int64_t pad = width - length;
      const std::int64_t left = pad / 2 + (pad & width & 1);
      return Value::string(std::string(static_cast<std::size_t>(left), ' ') + text +
                           std::string(static_cast<std::size_t>(pad - left), ' '));
    }
    if (name == "format") {
      if (!args.keywords.empty()) {
        Dict mapping;
        for (const auto& [key, value] : args.keywords) mapping.emplace_back(Value::string(key), value);
        return Value::string(percentFormat(str(v), Value::makeDict(std::move(mapping)), pos));
      }
      return Value::string(percentFormat(str(v), Value::makeList(args.positional, true), pos));
    }
    if (name == "attr") {
      const auto attribute = arg(0, "name");
      if (!attribute || attribute->kind != Kind::string) fail(pos, "attr needs a name");
      return getAttribute(v, attribute->s, pos);
    }
    if (name == "map") {
      List out;
      const List items = iterate(v, pos);
      if (auto attribute = args.get(100000, "attribute")) {
        const auto fallback = args.get(100000, "default");
        for (const auto& item : items) {
          Value got = attributePath(item, *attribute, pos);
          out.push_back(got.isUndefined() && fallback ? *fallback : got);
        }
      } else {
        if (args.positional.empty()) fail(pos, "map needs a filter name or an attribute");
        const std::string filterName = str(args.positional[0]);
        Args rest{std::vector<Value>(args.positional.begin() + 1, args.positional.end()), args.keywords};
        for (const auto& item : items) out.push_back(filter(filterName, item, rest, pos));
      }
      return Value::makeList(std::move(out));
    }
    if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
      const bool byAttribute = name == "selectattr" || name == "rejectattr";
      const bool keep = name == "select" || name == "selectattr";
      std::size_t next = 0;
      std::optional<Value> attribute;
      if (byAttribute) {
        if (args.positional.empty()) fail(pos, name + " needs an attribute");
        attribute = args.positional[next++];
      }
      std::optional<std::string> testName;
      if (next < args.positional.size()) testName = str(args.positional[next++]);
      Args testArgs{std::vector<Value>(args.positional.begin() + static_cast<std::ptrdiff_t>(next), args.positional.end()), {}};
      List out;
      for (const auto& item : iterate(v, pos)) {
        step(pos);
        const Value subject = attribute ? attributePath(item, *attribute, pos) : item;
        const bool passed = testName ? test(*testName, subject, testArgs, pos) : truthy(subject);
        if (passed == keep) out.push_back(item);
      }
      return Value::makeList(std::move(out));
    }
    if (name == "sort" || name == "unique" || name == "min" || name == "max") {
      const bool reverse = name == "sort" && arg(0, "reverse").has_value() && truthy(*arg(0, "reverse"));
      const auto caseArg = name == "sort" ? arg(1, "case_sensitive") : arg(0, "case_sensitive");
      const bool caseSensitive = caseArg.has_value() && truthy(*caseArg);
      const auto attribute = name == "sort" ? arg(2, "attribute") : arg(1, "attribute");
      List items = iterate(v, pos);
      const auto key = [&](const Value& item) {
        return sortKey(attribute ? attributePath(item, *attribute, pos) : item, caseSensitive);
      };
      if (name == "unique") {
        List out;
        List seen;
        for (const auto& item : items) {
          const Value k = key(item);
          if (std::none_of(seen.begin(), seen.end(), [&](const Value& s) { return equals(s, k); })) {
            seen.push_back(k);
            out.push_back(item);
          }
        }
        return Value::makeList(std::move(out));
      }
      if (name == "min" || name == "max") {
        if (items.empty()) return Value::undefined();
        std::size_t best = 0;
        for (std::size_t i = 1; i < items.size(); ++i) {
          const bool better = name == "min" ? sortLess(key(items[i]), key(items[best]), pos)
                                            : sortLess(key(items[best]), key(items[i]), pos);
          if (better) best = i;
        }
        return items[best];
      }
      std::vector<std::pair<Value, Value>> keyed;
      for (auto& item : items) keyed.emplace_back(key(item), std::move(item));
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return reverse ? sortLess(b.first, a.first, pos) : sortLess(a.first, b.first, pos);
      });
      List out;
      for (auto& [k, item] : keyed) out.push_back(std::move(item));
      return Value::makeList(std::move(out));
    }
    if (name == "dictsort") {
      if (v.kind != Kind::dict) fail(pos, "dictsort needs a mapping");
      const bool caseSensitive = arg(0, "case_sensitive").has_value() && truthy(*arg(0, "case_sensitive"));
      const std::string by = str(arg(1, "by").value_or(Value::string("key")));
      const bool reverse = arg(2, "reverse").has_value() && truthy(*arg(2, "reverse"));
      std::vector<std::pair<Value, Value>> members(v.dict->begin(), v.dict->end());
      std::stable_sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
        const Value& x = by == "value" ? a.second : a.first;
        const Value& y = by == "value" ? b.second : b.first;
        return reverse ? sortLess(sortKey(y, caseSensitive), sortKey(x, caseSensitive), pos)
                       : sortLess(sortKey(x, caseSensitive), sortKey(y, caseSensitive), pos);
      });
      List out;
      for (auto& [key, value] : members) out.push_back(Value::makeList({key, value}, true));
      return Value::makeList(std::move(out));
    }
    if (name == "sum") {
      const auto attribute = arg(0, "attribute");
      Value total = arg(1, "start").value_or(Value::integer(0));
      for (const auto& item : iterate(v, pos)) total = binary("+", total, attribute ? attributePath(item, *attribute, pos) : item, pos);
      return total;
    }
    fail(pos, "no filter named '" + name + "'");
  }

  // ----- tests -----

  bool test(const std::string& name, const Value& v, const Args& args, Position pos) {
    const auto other = [&]() -> Value {
      auto value = args.get(0, "other");
      if (!value) fail(pos, "the test '" + name + "' needs an argument");
      return *value;
    };
    if (name == "defined") return !v.isUndefined();
    if (name == "undefined") return v.isUndefined();
    if (name == "none") return v.kind == Kind::none;
    if (name == "boolean") return v.kind == Kind::boolean;
    if (name == "true") return v.kind == Kind::boolean && v.b;
    if (name == "false") return v.kind == Kind::boolean && !v.b;
    if (name == "integer") return v.kind == Kind::integer;
    if (name == "float") return v.kind == Kind::floating;
    if (name == "number") return v.isNumber();
    if (name == "string") return v.kind == Kind::string;
    if (name == "mapping") return v.kind == Kind::dict;
    if (name == "iterable")
      return v.kind == Kind::string || v.isSequence() || v.kind == Kind::dict || v.kind == Kind::undefined;
    if (name == "sequence") return v.kind == Kind::string || v.isSequence() || v.kind == Kind::dict;
    if (name == "callable") return v.kind == Kind::macro || v.kind == Kind::function || v.kind == Kind::method;
    if (name == "escaped") return false;
    if (name == "odd" || name == "even" || name == "divisibleby") {
      if (!v.isNumber() || v.kind == Kind::floating) fail(pos, "the test '" + name + "' needs an integer");
      const Int i = toInt(v);
      if (name == "odd") return i % 2 != 0;
      if (name == "even") return i % 2 == 0;
      const Value d = other();
      if (!d.isNumber() || toInt(d) == 0) fail(pos, "divisibleby needs a non-zero integer");
      return i % toInt(d) == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==") return equals(v, other());
    if (name == "ne" || name == "!=") return !equals(v, other());
    if (name == "lt" || name == "lessthan" || name == "<") return compare("<", v, other(), pos);
    if (name == "le" || name == "<=") return compare("<=", v, other(), pos);
    if (name == "gt" || name == "greaterthan" || name == ">") return compare(">", v, other(), pos);
    if (name == "ge" || name == ">=") return compare(">=", v, other(), pos);
    if (name == "in") return contains(other(), v, pos);
    if (name == "sameas") {
      const Value o = other();
      if (v.kind != o.kind) return false;
      if (v.kind == Kind::none || v.kind == Kind::undefined) return true;
      if (v.kind == Kind::boolean) return v.b == o.b;
      if (v.isSequence()) return v.list == o.list;
      if (v.kind == Kind::dict) return v.dict == o.dict;
      return equals(v, o);
    }
    if (name == "lower" || name == "upper") {
      if (v.kind != Kind::string) return false;
      return truthy(callMethod(v, name == "lower" ? "islower" : "isupper", {}, pos));
    }
    fail(pos, "no test named '" + name + "'");
  }

  const TemplateLimits& limits_;
  std::string& out_;
  std::string* current_ = nullptr;
  Frame root_;
  std::size_t steps_ = 0;
  std::size_t callDepth_ = 0;
  std::size_t nesting_ = 0;
  const std::uintptr_t stackFloor_ = stackFloor();
  std::vector<std::shared_ptr<Namespace>> namespaces_;
};

}  // namespace

Template Template::parse(std::string_view source) { return Template(parseProgram(source)); }

std::string Template::render(const nlohmann::ordered_json& context) const { return render(context, TemplateLimits{}); }

std::string Template::render(const nlohmann::ordered_json& context, const TemplateLimits& limits) const {
  std::string out;
  Interpreter interpreter(limits, out);
  interpreter.run(program_->body, context);
  return out;
}

}  // namespace platform::templates
