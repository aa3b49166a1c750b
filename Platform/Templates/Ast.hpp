#pragma once
// The parsed form of a template: statements and expressions with their source positions.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Templates/Template.hpp"
#include "Platform/Templates/Value.hpp"

namespace platform::templates {

struct Position {
  int line = 1;
  int column = 1;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    constant,   // value
    name,       // name
    getattr,    // operands[0] . name
    getitem,    // operands[0] [ operands[1] ]
    slice,      // operands[0] [ operands[1] : operands[2] : operands[3] ] (null parts missing)
    call,       // operands[0] ( operands[1..] , keywords )
    filter,     // operands[0] | name ( operands[1..] , keywords )
    test,       // operands[0] is [not] name ( operands[1..] )
    unary,      // name ("-", "+", "not") operands[0]
    binary,     // operands[0] name operands[1]: + - * / // % ** ~ and or
    compare,    // operands[0] ops[0] operands[1] ops[1] operands[2] ...
    condition,  // operands[0] if operands[1] else operands[2] (operands.size() == 2: no else)
    list,       // [operands]
    tuple,      // (operands)
    dict,       // {operands[0]: operands[1], ...}
  };
  Kind kind = Kind::constant;
  Position pos;
  Value value;
  std::string name;
  bool negated = false;
  std::vector<ExprPtr> operands;  // may hold nulls for missing slice parts
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<std::string> ops;
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum class Kind {
    text,        // text
    output,      // {{ expr }}
    ifChain,     // conditions[i] -> bodies[i]; bodies.back() is the else when bodies > conditions
    forLoop,     // for targets in expr [if condition] body [else elseBody]
    set,         // set targets (or target.attribute) = expr
    setBlock,    // set target body [| filters]
    macro,       // macro name(params = defaults) body
    breakLoop,
    continueLoop,
    filterBlock,  // filter expr (a filter chain over a placeholder) body
    scope,        // a body with no effect of its own ({% generation %})
  };
  Kind kind = Kind::text;
  Position pos;
  std::string text;                  // text, macro name, attribute of a namespace assignment
  std::vector<std::string> targets;  // loop and set targets
  bool targetIsTuple = false;
  ExprPtr expr;                      // output, loop iterable, set value, set-block filter chain
  ExprPtr condition;                 // loop filter
  std::vector<ExprPtr> conditions;   // if chain
  std::vector<Body> bodies;          // if chain
  Body body;
  Body elseBody;
  std::vector<std::pair<std::string, ExprPtr>> params;  // macro parameters with their defaults
};

struct Template::Program {
  Body body;
};

// Parses Jinja source into a program; throws TemplateError(syntax).
std::shared_ptr<const Template::Program> parseProgram(std::string_view source);

}  // namespace platform::templates
