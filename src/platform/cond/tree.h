// The compiled form of a condition: a tree of nodes kept in one vector, children by index.
// Internal to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cond/cond.h"

namespace re2 {
class RE2;
}

namespace vaxo::platform::cond {

enum class Op : uint8_t {
  Const,   // value
  Var,     // name
  List,    // (a, b, ...): items
  Call,    // fn: index into Impl::functions, items
  Neg, Not, BitNot,
  Add, Sub, Mul, Div, Mod, Pow,
  BitAnd, BitOr, BitXor, Shl, Shr,
  Eq, Ne, Lt, Le, Gt, Ge, In,
  Match, NotMatch,  // re: the compiled pattern when the right side is a text literal
  And, Or,
  Cond,    // a ? b : c
};

struct Node {
  Op op = Op::Const;
  int32_t a = -1, b = -1, c = -1;
  int32_t first = 0, count = 0;  // Impl::items[first .. first+count)
  int32_t fn = 0;
  int32_t depth = 1;
  Value value;
  std::string name;
  std::shared_ptr<const re2::RE2> re;
};

struct Condition::Impl {
  std::string text;
  std::vector<Node> nodes;
  std::vector<int32_t> items;
  int32_t root = -1;  // -1: the condition that is always true
  std::vector<Function> functions;
  std::vector<std::string> function_names;
  Limits limits;
};

// Parses `text` into `impl`. Defined in parser.cpp.
base::Status Parse(std::string_view text, const Functions& functions, Condition::Impl* impl);

// Compiles a regular expression; the error names the pattern. Defined in eval.cpp.
Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& pattern);

// Evaluates a parsed condition. Defined in eval.cpp.
Result<Value> EvaluateImpl(const Condition::Impl& c, Parameters& params);

}  // namespace vaxo::platform::cond
