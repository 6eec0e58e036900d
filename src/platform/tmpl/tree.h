// The parsed form of a template. Internal to this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tmpl/tmpl.h"

namespace vaxo::platform::tmpl::internal {

// A stretch [begin, end) of the template text, for error texts.
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
};

enum class Builtin : uint8_t {
  None,  // a caller's function
  And, Or, Not, Eq, Ne, Lt, Le, Gt, Ge, Len, Index, Slice, Print, Printf, Println, Html, Js, Urlquery,
};

struct Pipe;

// One operand of a command.
struct Operand {
  enum class Kind : uint8_t {
    Dot,      // .  or .A.B (fields on dot)
    Var,      // $  $x  $x.A.B
    Func,     // a function name
    Literal,  // a number, text, true, false or nil
    Paren,    // ( pipeline ) with optional .A.B after it
  };
  Kind kind = Kind::Dot;
  Span span;
  std::string name;                 // variable name ("$", "$x") or function name
  std::vector<std::string> fields;  // field chain read after the operand's value
  Value literal;
  Builtin builtin = Builtin::None;
  const Function* function = nullptr;  // the caller's function given to Parse, for Builtin::None
  std::unique_ptr<Pipe> pipe;          // for Paren
};

// Operands separated by blanks. When the first is a function, the rest (and a piped value) are its
// arguments; otherwise the command is that single operand.
struct Command {
  Span span;
  std::vector<Operand> operands;
};

struct Pipe {
  Span span;
  std::vector<std::string> vars;  // declared ($x := ...) or assigned ($x = ...) variables
  bool assign = false;            // `=` rather than `:=`
  std::vector<Command> commands;  // joined by |
};

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With };
  Kind kind = Kind::Text;
  Span span;
  std::string text;        // Text
  Pipe pipe;               // Action, If, Range, With
  std::vector<Node> body;  // If, Range, With
  std::vector<Node> alt;   // the {{else}} part
};

}  // namespace vaxo::platform::tmpl::internal

namespace vaxo::platform::tmpl {

struct Template::Impl {
  std::string name;
  std::string text;
  Options options;
  std::vector<internal::Node> root;
};

namespace internal {

// Builds the tree of impl.text with impl's options.
Result<std::vector<Node>> ParseTree(const Template::Impl& impl);

// Runs the template with `data` as dot, appending to `out`; `bindings` may be null.
base::Status Execute(const Template::Impl& t, const Value& data, const FuncMap* bindings, std::string& out);

}  // namespace internal

}  // namespace vaxo::platform::tmpl
