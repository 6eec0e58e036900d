// Evaluation of a compiled program: a walk of the tree with the run's environment.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/expr/tree.h"
#include "platform/lang/lang.h"

namespace vaxo::platform::expr {

namespace {

using base::Fail;
using base::Kind;
using lang::KindOf;

std::string_view Symbol(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::In: return "in";
    case Op::And: return "&&";
    case Op::Or: return "||";
    case Op::Neg: return "-";
    case Op::Pos: return "+";
    case Op::Not: return "!";
    default: return "?";
  }
}

std::unexpected<Error> Invalid(Op op, const Value& a, const Value& b) {
  return Fail(fmt::format("invalid operation: {} {} {}", KindOf(a), Symbol(op), KindOf(b)));
}

std::unexpected<Error> InvalidOperand(std::string_view op, const Value& v, std::string_view want = "") {
  if (want.empty()) return Fail(fmt::format("invalid operation: operand of {} is {}", op, KindOf(v)));
  return Fail(fmt::format("invalid operation: operand of {} is {}, not {}", op, KindOf(v), want));
}

// An integer operand as int64; false for floats and for unsigned values beyond the int64 range.
bool AsInt64(const Value& v, int64_t* out) {
  if (v.IsInt()) {
    *out = v.AsInt();
    return true;
  }
  if (v.IsUint() && v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.AsUint());
    return true;
  }
  return false;
}

// Text is joined only when both sides are text; other operands must both convert to double. Two
// integers are then tried exactly first, and x and y serve for the rest: floats, overflow, Div and
// Pow.
Result<Value> Arithmetic(Op op, const Value& a, const Value& b, const Limits& limits) {
  if (op == Op::Add && a.IsString() && b.IsString()) {
    // Tested before joining, so a text over the limit is never built.
    if (a.AsString().size() + b.AsString().size() > limits.max_string) {
      return Fail(fmt::format("text longer than {} bytes", limits.max_string));
    }
    return Value(a.AsString() + b.AsString());
  }
  double x = 0, y = 0;
  if (!a.ToDouble(&x) || !b.ToDouble(&y)) return Invalid(op, a, b);
  int64_t i = 0, j = 0, r = 0;
  // Integers stay integers; a result that would overflow 64 bits becomes a float instead of wrapping.
  if (AsInt64(a, &i) && AsInt64(b, &j)) {
    // Div and Pow have no case here and always give floats: 7 / 2 is 3.5 and 2 ** 3 is 8.0.
    switch (op) {
      case Op::Add:
        if (!__builtin_add_overflow(i, j, &r)) return Value(r);
        break;
      case Op::Sub:
        if (!__builtin_sub_overflow(i, j, &r)) return Value(r);
        break;
      case Op::Mul:
        if (!__builtin_mul_overflow(i, j, &r)) return Value(r);
        break;
      case Op::Mod:
        // Integer % by zero is undefined in C++ and must be caught; the float forms below need no
        // test, as they give infinity or NaN.
        if (j == 0) return Fail("integer divide by zero");
        // INT64_MIN % -1 overflows in C++, and the remainder by -1 is 0 for every i anyway.
        return Value(j == -1 ? int64_t{0} : i % j);
      default: break;
    }
  }
  switch (op) {
    case Op::Add: return Value(x + y);
    case Op::Sub: return Value(x - y);
    case Op::Mul: return Value(x * y);
    case Op::Div: return Value(x / y);
    case Op::Mod: return Value(std::fmod(x, y));
    case Op::Pow: return Value(std::pow(x, y));
    default: return Invalid(op, a, b);
  }
}

Result<Value> Negate(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
      if (v.AsInt() == INT64_MIN) return Value(9223372036854775808.0);
      return Value(-v.AsInt());
    case Kind::Uint: {
      uint64_t u = v.AsUint();
      // Up to INT64_MAX the value converts before the sign changes. 2^63 is the one larger value
      // whose negative still fits, as INT64_MIN; beyond it the result is a float.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(-static_cast<int64_t>(u));
      if (u == static_cast<uint64_t>(INT64_MAX) + 1) return Value(INT64_MIN);
      return Value(-static_cast<double>(u));
    }
    case Kind::Float: return Value(-v.AsFloat());
    default: return InvalidOperand("-", v);
  }
}

// Null gives null, so a chain such as a.b.c yields null when b is missing instead of failing.
// Other values that are not maps are an error.
Result<Value> Member(const Value& base, const std::string& name) {
  if (base.IsNull()) return Value();
  if (auto* m = base.IfMap()) {
    auto it = m->find(name);
    return it == m->end() ? Value() : it->second;
  }
  return Fail(fmt::format("cannot read field {} of {}", name, KindOf(base)));
}

// Unlike a missing map key, which gives null, a list index out of range is an error, and negative
// indexes do not count from the end.
Result<Value> IndexOf(const Value& base, const Value& index) {
  if (base.IsNull()) return Value();
  if (auto* l = base.IfList()) {
    int64_t i = 0;
    if (!AsInt64(index, &i)) return Fail(fmt::format("list index must be an integer, not {}", KindOf(index)));
    if (i < 0 || static_cast<uint64_t>(i) >= l->size()) {
      return Fail(fmt::format("index {} out of range (length {})", i, l->size()));
    }
    return (*l)[static_cast<size_t>(i)];
  }
  if (auto* m = base.IfMap()) {
    if (!index.IsString()) return Fail(fmt::format("map key must be a string, not {}", KindOf(index)));
    auto it = m->find(index.AsString());
    return it == m->end() ? Value() : it->second;
  }
  return Fail(fmt::format("cannot index {}", KindOf(base)));
}

// For a map this looks among the keys, not the values, and the item must be a string.
Result<Value> Contains(const Value& item, const Value& set) {
  if (auto* l = set.IfList()) {
    return Value(std::any_of(l->begin(), l->end(), [&](const Value& v) { return lang::Equal(item, v); }));
  }
  if (auto* m = set.IfMap()) {
    if (!item.IsString()) return Invalid(Op::In, item, set);
    return Value(m->contains(item.AsString()));
  }
  return Invalid(Op::In, item, set);
}

// Walks the tree recursively for one run; each Eval call returns the value of one node, and the
// first error is passed straight up. With dry_ set, names and custom calls are recorded and
// answer_ is returned as the result of each custom function, so answer_ must then not be null. The
// program is only read, and program and environment must outlive the object.
class Runner {
 public:
  Runner(const Program::Impl& p, Environment& env, DryRunReport* dry, const Value* answer)
      : p_(p), env_(env), dry_(dry), answer_(answer) {}

  Result<Value> Eval(int32_t at) {
    // Counts nodes visited over the whole run, including those in arguments: a + b takes three
    // steps. Operands skipped by &&, || or ?: cost nothing.
    if (++steps_ > p_.limits.max_steps) return Fail("evaluation step limit exceeded");
    const Node& n = p_.nodes[at];
    switch (n.op) {
      case Op::Const: return n.value;
      case Op::Name: return Lookup(n.name);
      case Op::Env: {
        auto key = Eval(n.a);
        if (!key) return key;
        if (!key->IsString()) return Fail(fmt::format("$env key must be a string, not {}", KindOf(*key)));
        return Lookup(key->AsString());
      }
      case Op::List: {
        base::ValueList items;
        items.reserve(static_cast<size_t>(n.count));
        for (int32_t k = 0; k < n.count; k++) {
          // Children of lists and calls are the n.count entries of items from n.first on, each the
          // index of a node.
          auto v = Eval(p_.items[n.first + k]);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value(std::move(items));
      }
      case Op::Member: {
        auto base = Eval(n.a);
        if (!base) return base;
        return Member(*base, n.name);
      }
      case Op::Index: {
        auto base = Eval(n.a);
        if (!base) return base;
        // Evaluated even if the base is null, so an error in the index still comes out.
        auto index = Eval(n.b);
        if (!index) return index;
        return IndexOf(*base, *index);
      }
      case Op::Builtin:
      case Op::Custom: return Call(n);
      case Op::Neg:
      case Op::Pos:
      case Op::Not: {
        auto v = Eval(n.a);
        if (!v) return v;
        if (n.op == Op::Neg) return Negate(*v);
        if (n.op == Op::Pos) {
          if (!v->IsNumber()) return InvalidOperand("+", *v);
          return v;
        }
        if (!v->IsBool()) return InvalidOperand("!", *v, "bool");
        return Value(!v->AsBool());
      }
      case Op::And:
      case Op::Or: {
        auto l = Eval(n.a);
        if (!l) return l;
        if (!l->IsBool()) return InvalidOperand(Symbol(n.op), *l, "bool");
        // True ends || and false ends &&, as l then equals (op == Or): for false && x that is
        // false == false, and x is never evaluated.
        if (l->AsBool() == (n.op == Op::Or)) return *l;  // short circuit
        auto r = Eval(n.b);
        if (!r) return r;
        if (!r->IsBool()) return InvalidOperand(Symbol(n.op), *r, "bool");
        return r;
      }
      case Op::Cond: {
        auto c = Eval(n.a);
        if (!c) return c;
        if (!c->IsBool()) return InvalidOperand("?:", *c, "bool");
        return Eval(c->AsBool() ? n.b : n.c);
      }
      default: break;
    }
    // The binary operators left all need both sides, evaluated left to right.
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
        // Needed before the switch: Le and Ge only rule out the opposite order and would be true
        // for unordered values.
        if (o == lang::Order::Unordered) return Value(false);
        switch (n.op) {
          case Op::Lt: return Value(o == lang::Order::Less);
          case Op::Le: return Value(o != lang::Order::Greater);
          case Op::Gt: return Value(o == lang::Order::Greater);
          default: return Value(o != lang::Order::Less);
        }
      }
      case Op::In: return Contains(*a, *b);
      default: return Arithmetic(n.op, *a, *b, p_.limits);
    }
  }

 private:
  Result<Value> Lookup(const std::string& name) {
    // Recorded before the lookup, so a name the environment fails on is still reported; each name
    // is kept once, in order of first use.
    if (dry_ && std::find(dry_->names.begin(), dry_->names.end(), name) == dry_->names.end()) {
      dry_->names.push_back(name);
    }
    auto v = env_.Lookup(name);
    if (!v) return std::unexpected(std::move(v.error()));
    // A name the environment has no value for reads as null, not as an error.
    if (!*v) return Value();
    return std::move(**v);
  }

  Result<Value> Call(const Node& n) {
    // Arguments live on the stack for the usual short calls.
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
      auto v = Eval(p_.items[n.first + k]);
      if (!v) return v;
      args[static_cast<size_t>(k)] = std::move(*v);
    }
    if (n.op == Op::Builtin) return CallBuiltin(static_cast<Builtin>(n.fn), args);

    const Function& f = p_.functions[static_cast<size_t>(n.fn)];
    // Without declared parameters nothing is checked. The last declared type covers extra
    // arguments: with (string, number) and four arguments, k = 3 uses min(3, 1) = 1, number.
    for (size_t k = 0; k < args.size() && !f.params.empty(); k++) {
      Type want = f.params[std::min(k, f.params.size() - 1)];
      if (!Matches(want, args[k])) {
        return Fail(fmt::format("argument {} of {}() must be {}, not {}", k + 1, f.name, TypeName(want), KindOf(args[k])));
      }
    }
    if (dry_) {
      // Argument types were checked above, so a dry run reports mismatches too. The same call with
      // equal arguments is kept once.
      expr::Call rec{f.name, std::vector<Value>(args.begin(), args.end())};
      if (std::find(dry_->calls.begin(), dry_->calls.end(), rec) == dry_->calls.end()) dry_->calls.push_back(std::move(rec));
      return *answer_;
    }
    // Only a real run gets here, so a dry run works with functions that are declared but have no
    // implementation.
    if (!f.call) return Fail(fmt::format("function {}() has no implementation", f.name));
    return f.call(args);
  }

  const Program::Impl& p_;
  Environment& env_;
  DryRunReport* dry_;
  const Value* answer_;
  int64_t steps_ = 0;
};

}  // namespace

Result<Value> RunImpl(const Program::Impl& p, Environment& env, DryRunReport* dry, const Value* answer) {
  // A program without a root node has the value null.
  if (p.root < 0) return Value();
  // A fresh Runner per run starts the step count at zero.
  Runner r(p, env, dry, answer);
  return r.Eval(p.root);
}

}  // namespace vaxo::platform::expr
