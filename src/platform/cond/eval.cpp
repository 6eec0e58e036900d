// Evaluation of a compiled condition: a walk of the tree with the caller's parameters.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/cond/tree.h"
#include "platform/lang/lang.h"

namespace vaxo::platform::cond {

namespace {

using base::Fail;
using lang::KindOf;

// As a double 2^63 is exact, while the largest int64_t is not and would round up to it. Range
// checks therefore use >= against this value.
constexpr double kTwo63 = 9223372036854775808.0;

// Serves error messages only. Operators without a case here, such as Eq and In, raise no error
// that needs a symbol, and the conditional passes its own "?:".
std::string_view Symbol(Op op) {
  switch (op) {
    case Op::Neg: return "-";
    case Op::Not: return "!";
    case Op::BitNot: return "~";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Match: return "=~";
    case Op::NotMatch: return "!~";
    case Op::And: return "&&";
    case Op::Or: return "||";
    default: return "?";
  }
}

std::unexpected<Error> Invalid(Op op, const Value& a, const Value& b) {
  return Fail(fmt::format("invalid operation: {} {} {}", KindOf(a), Symbol(op), KindOf(b)));
}

std::unexpected<Error> InvalidOperand(std::string_view op, const Value& v, std::string_view want) {
  return Fail(fmt::format("invalid operation: operand of {} is {}, not {}", op, KindOf(v), want));
}

// A number used by a bitwise operator: its whole part, which must fit in 64 signed bits.
Result<int64_t> Integer(Op op, double d) {
  // The finiteness test has to be there for NaN, which passes both comparisons; converting such a
  // value to an integer would be undefined. -2^63 itself is accepted.
  if (!std::isfinite(d) || d >= kTwo63 || d < -kTwo63) {
    return Fail(fmt::format("invalid operation: operand of {} is outside the integer range", Symbol(op)));
  }
  return static_cast<int64_t>(std::trunc(d));
}

// Works on integers but returns a float like other arithmetic, so results beyond 2^53 may be
// rounded.
Result<Value> Bitwise(Op op, double x, double y) {
  auto i = Integer(op, x);
  if (!i) return std::unexpected(i.error());
  auto j = Integer(op, y);
  if (!j) return std::unexpected(j.error());
  switch (op) {
    case Op::BitAnd: return Value(static_cast<double>(*i & *j));
    case Op::BitOr: return Value(static_cast<double>(*i | *j));
    case Op::BitXor: return Value(static_cast<double>(*i ^ *j));
    default: break;
  }
  // C++ leaves shifts of a 64-bit value by a negative count or by 64 and more undefined.
  if (*j < 0 || *j > 63) return Fail(fmt::format("invalid shift count {}", *j));
  // Shifted as unsigned, so bits leaving the top are dropped without signed overflow; 1 << 63
  // becomes -2^63.
  if (op == Op::Shl) return Value(static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(*i) << *j)));
  // The signed shift keeps the sign: -16 >> 2 is -4.
  return Value(static_cast<double>(*i >> *j));
}

Result<Value> Arithmetic(Op op, const Value& a, const Value& b, const Limits& limits) {
  if (op == Op::Add && a.IsString() && b.IsString()) {
    // Checked before joining, so a text over the limit is never built.
    if (a.AsString().size() + b.AsString().size() > limits.max_string) {
      return Fail(fmt::format("text longer than {} bytes", limits.max_string));
    }
    return Value(a.AsString() + b.AsString());
  }
  double x = 0, y = 0;
  // Integers and floats both become doubles here, so [/a/i] + 0.5 is 5 + 0.5 = 5.5. A text beside
  // a number ends in the error.
  if (!a.ToDouble(&x) || !b.ToDouble(&y)) return Invalid(op, a, b);
  switch (op) {
    case Op::Add: return Value(x + y);
    case Op::Sub: return Value(x - y);
    case Op::Mul: return Value(x * y);
    // Dividing by zero is no error: 1 / 0 gives infinity and 0 / 0 gives NaN.
    case Op::Div: return Value(x / y);
    case Op::Mod: return Value(std::fmod(x, y));
    case Op::Pow: return Value(std::pow(x, y));
    default: return Bitwise(op, x, y);
  }
}

// Made anew for each evaluation, because steps_ counts across the whole recursion; the compiled
// condition is only read.
class Evaluator {
 public:
  Evaluator(const Condition::Impl& c, Parameters& params) : c_(c), params_(params) {}

  Result<Value> Eval(int32_t at) {
    // Each node visited costs one step, constants included. With a limit of 5 the sixth visit
    // fails. Branches that are skipped cost nothing.
    if (++steps_ > c_.limits.max_steps) return Fail("evaluation step limit exceeded");
    const Node& n = c_.nodes[at];
    switch (n.op) {
      case Op::Const: return n.value;
      case Op::Var: return params_.Get(n.name);
      case Op::List: {
        base::ValueList items;
        items.reserve(static_cast<size_t>(n.count));
        for (int32_t k = 0; k < n.count; k++) {
          // Elements may lie anywhere in nodes; items holds their positions, in order, from
          // n.first on.
          auto v = Eval(c_.items[n.first + k]);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value(std::move(items));
      }
      case Op::Call: return Call(n);
      case Op::Neg:
      case Op::Not:
      case Op::BitNot: {
        auto v = Eval(n.a);
        if (!v) return v;
        // Handled first because ! takes a Boolean, while the other two need a number.
        if (n.op == Op::Not) {
          if (!v->IsBool()) return InvalidOperand("!", *v, "bool");
          return Value(!v->AsBool());
        }
        double d = 0;
        if (!v->ToDouble(&d)) return InvalidOperand(Symbol(n.op), *v, "number");
        if (n.op == Op::Neg) return Value(-d);
        auto i = Integer(n.op, d);
        if (!i) return std::unexpected(i.error());
        return Value(static_cast<double>(~*i));
      }
      case Op::And:
      case Op::Or: {
        auto l = Eval(n.a);
        if (!l) return l;
        if (!l->IsBool()) return InvalidOperand(Symbol(n.op), *l, "bool");
        // For || the comparison is with true, so a true left side is the answer; for && it is with
        // false, so a false one is.
        if (l->AsBool() == (n.op == Op::Or)) return l;  // short circuit
        auto r = Eval(n.b);
        if (!r) return r;
        if (!r->IsBool()) return InvalidOperand(Symbol(n.op), *r, "bool");
        return r;
      }
      case Op::Cond: {
        auto test = Eval(n.a);
        if (!test) return test;
        if (!test->IsBool()) return InvalidOperand("?:", *test, "bool");
        // Only the chosen branch is evaluated, and its value may be of any kind.
        return Eval(test->AsBool() ? n.b : n.c);
      }
      default: break;
    }
    // The operators left over all need both sides. The left goes first, so its error wins when
    // both would fail.
    auto a = Eval(n.a);
    if (!a) return a;
    auto b = Eval(n.b);
    if (!b) return b;
    switch (n.op) {
      case Op::Eq: return Value(lang::Equal(*a, *b));
      case Op::Ne: return Value(!lang::Equal(*a, *b));
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: {
        auto o = lang::Compare(*a, *b);
        if (o == lang::Order::Incomparable) return Invalid(n.op, *a, *b);
        // Must come before the tests below: <= and >= are written as "not greater" and "not less",
        // which would be true for a pair without an order.
        if (o == lang::Order::Unordered) return Value(false);
        switch (n.op) {
          case Op::Lt: return Value(o == lang::Order::Less);
          case Op::Le: return Value(o != lang::Order::Greater);
          case Op::Gt: return Value(o == lang::Order::Greater);
          default: return Value(o != lang::Order::Less);
        }
      }
      case Op::In: {
        if (auto* l = b->IfList()) {
          return Value(std::any_of(l->begin(), l->end(), [&](const Value& v) { return lang::Equal(*a, v); }));
        }
        // With a single value on the right, in means plain equality.
        return Value(lang::Equal(*a, *b));
      }
      case Op::Match:
      case Op::NotMatch: return Match(n, *a, *b);
      default: return Arithmetic(n.op, *a, *b, c_.limits);
    }
  }

 private:
  Result<Value> Match(const Node& n, const Value& text, const Value& pattern) {
    if (!text.IsString() || !pattern.IsString()) return Invalid(n.op, text, pattern);
    // A literal pattern was compiled with the condition; a pattern from a variable is compiled here.
    const re2::RE2* re = n.re.get();
    // Owns a pattern compiled here until the match is done. It is not stored in the node, since
    // the condition is shared and immutable, so a variable pattern is compiled again at each
    // evaluation.
    std::shared_ptr<const re2::RE2> compiled;
    if (re == nullptr) {
      auto c = CompilePattern(pattern.AsString());
      if (!c) return std::unexpected(c.error());
      compiled = std::move(*c);
      re = compiled.get();
    }
    // A match anywhere in the text is enough, so 2$ matches a12; a pattern for the whole text
    // needs ^ and $.
    bool found = re2::RE2::PartialMatch(text.AsString(), *re);
    return Value(n.op == Op::Match ? found : !found);
  }

  Result<Value> Call(const Node& n) {
    // Up to four arguments stay on the stack; a longer list goes to the heap. Either store
    // outlives the call that reads it through args.
    std::array<Value, 4> small;
    std::vector<Value> large;
    std::span<Value> args;
    if (n.count <= static_cast<int32_t>(small.size())) {
      args = std::span<Value>(small.data(), static_cast<size_t>(n.count));
    } else {
      large.resize(static_cast<size_t>(n.count));
      args = std::span<Value>(large);
    }
    for (int32_t k = 0; k < n.count; k++) {
      auto v = Eval(c_.items[n.first + k]);
      if (!v) return v;
      args[static_cast<size_t>(k)] = std::move(*v);
    }
    const Function& f = c_.functions[static_cast<size_t>(n.fn)];
    // Calling an empty std::function would throw, so it becomes an ordinary error.
    if (!f) return Fail(fmt::format("function {} has no implementation", n.name));
    return f(args);
  }

  const Condition::Impl& c_;
  Parameters& params_;
  int64_t steps_ = 0;
};

}  // namespace

Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& pattern) {
  re2::RE2::Options options;
  // RE2 would otherwise also log a bad pattern, which is already reported through the returned
  // error.
  options.set_log_errors(false);
  // Caps the memory of one pattern at 2 MiB; a pattern too large to compile within it fails the
  // ok() test.
  options.set_max_mem(2 << 20);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    // Keeps the message short: at most 64 bytes of the pattern are quoted.
    std::string shown = pattern.size() > 64 ? pattern.substr(0, 64) + "..." : pattern;
    return Fail(fmt::format("invalid regular expression \"{}\": {}", shown, re->error()));
  }
  return re;
}

Result<Value> EvaluateImpl(const Condition::Impl& c, Parameters& params) {
  // A negative root means there is no tree to walk, and such a condition is true.
  if (c.root < 0) return Value(true);
  Evaluator e(c, params);
  return e.Eval(c.root);
}

}  // namespace vaxo::platform::cond
