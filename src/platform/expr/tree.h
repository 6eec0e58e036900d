// The compiled form of a program: a tree of nodes kept in one vector, children by index.
// Internal to the package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/expr/expr.h"

namespace vaxo::platform::expr {

enum class Op : uint8_t {
  Const,   // value
  Name,    // name: a variable
  Env,     // $env[a]: a name given as a text
  List,    // [items...]
  Member,  // a.name
  Index,   // a[b]
  Builtin, // fn: a built-in function, args
  Custom,  // fn: index into Impl::functions, args
  Neg, Pos, Not,
  Add, Sub, Mul, Div, Mod, Pow,
  Eq, Ne, Lt, Le, Gt, Ge, In,
  And, Or,
  Cond,    // a ? b : c
};

enum class Builtin : uint8_t { Len, Abs, Ceil, Floor, Round, Int, Float, Min, Max };

struct Node {
  Op op = Op::Const;
  int32_t a = -1, b = -1, c = -1;
  int32_t first = 0, count = 0;  // arguments or list items: Impl::items[first .. first+count)
  int32_t fn = 0;
  int32_t depth = 1;
  Value value;
  std::string name;
};

struct Program::Impl {
  std::string text;
  std::vector<Node> nodes;
  std::vector<int32_t> items;
  int32_t root = -1;  // -1: the empty program
  std::vector<Function> functions;
  Limits limits;
};

// Looks a built-in function up by name; false when there is none. `min_args`/`max_args` give its
// arity (max_args -1: no upper bound).
bool FindBuiltin(std::string_view name, Builtin* id, int* min_args, int* max_args);

// Runs a built-in function on evaluated arguments of the right count.
Result<Value> CallBuiltin(Builtin id, std::span<const Value> args);

// Parses `text` into `impl` (text, nodes, root, functions). Defined in parser.cpp.
base::Status Parse(std::string_view text, const Options& options, Program::Impl* impl);

// Runs a program; with `dry` set, custom functions are not called: each call is recorded there and
// answers *answer. Defined in eval.cpp.
Result<Value> RunImpl(const Program::Impl& p, Environment& env, DryRunReport* dry, const Value* answer);

// Name of a parameter type in messages ("string", "number", ...).
std::string_view TypeName(Type t);
bool Matches(Type t, const Value& v);

}  // namespace vaxo::platform::expr
