// The language's own functions and the parameter types of custom functions.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/expr/tree.h"
#include "platform/lang/lang.h"

namespace vaxo::platform::expr {

namespace {

using base::Fail;
using base::Kind;

// One row per function. A max_args of -1, used by min and max, stands for no upper bound.
struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  int min_args;
  int max_args;
};

constexpr BuiltinInfo kBuiltins[] = {
    {"len", Builtin::Len, 1, 1},     {"abs", Builtin::Abs, 1, 1}, {"ceil", Builtin::Ceil, 1, 1},
    {"floor", Builtin::Floor, 1, 1}, {"round", Builtin::Round, 1, 1}, {"int", Builtin::Int, 1, 1},
    {"float", Builtin::Float, 1, 1}, {"min", Builtin::Min, 1, -1},    {"max", Builtin::Max, 1, -1},
};

// 2^63, the first integer above INT64_MAX. It is exact as a double, while INT64_MAX itself is not.
constexpr double kTwo63 = 9223372036854775808.0;

std::string_view NameOf(Builtin id) {
  for (const auto& b : kBuiltins) {
    if (b.id == id) return b.name;
  }
  return "?";
}

std::unexpected<Error> BadArgument(Builtin id, const Value& v) {
  return Fail(fmt::format("invalid argument for {}(): {}", NameOf(id), lang::KindOf(v)));
}

// Characters of a UTF-8 text: every byte that does not continue a sequence starts one.
int64_t Characters(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Result<Value> FloatToInt(double f) {
  // The bounds differ because -2^63 fits in int64_t and 2^63 does not. The check must precede the
  // cast, which is undefined for values out of range; within the range the fraction is cut towards
  // zero, so -2.7 gives -2.
  if (!std::isfinite(f) || f >= kTwo63 || f < -kTwo63) {
    return Fail(fmt::format("int(): {} is out of the integer range", f));
  }
  return Value(static_cast<int64_t>(std::trunc(f)));
}

Result<Value> ToInt(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return v;
    case Kind::Uint:
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return Fail("int(): value is out of the integer range");
      return Value(static_cast<int64_t>(v.AsUint()));
    case Kind::Float: return FloatToInt(v.AsFloat());
    case Kind::Bool: return Value(int64_t{v.AsBool() ? 1 : 0});
    case Kind::String: {
      const std::string& s = v.AsString();
      int64_t i = 0;
      // from_chars takes no leading space or plus sign and may stop early, so p must have reached
      // the end: "12abc" is refused.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return Value(i);
      double f = 0;
      // Text that is not a plain int64 gets a second try as a float: "1e3" gives 1000 and "12.9"
      // gives 12, while "9223372036854775808" parses as 2^63 and FloatToInt refuses it.
      auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), f);
      if (ec2 == std::errc() && p2 == s.data() + s.size() && !s.empty()) return FloatToInt(f);
      return Fail(fmt::format("int(): text \"{}\" is not a number", s.size() > 64 ? s.substr(0, 64) + "..." : s));
    }
    default: return BadArgument(Builtin::Int, v);
  }
}

Result<Value> ToFloat(const Value& v) {
  double f = 0;
  if (v.ToDouble(&f)) return Value(f);
  if (v.IsBool()) return Value(v.AsBool() ? 1.0 : 0.0);
  if (v.IsString()) {
    const std::string& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return Value(f);
    return Fail(fmt::format("float(): text \"{}\" is not a number", s.size() > 64 ? s.substr(0, 64) + "..." : s));
  }
  return BadArgument(Builtin::Float, v);
}

// Rounds a float with `fn`; integers are already whole and stay as they are.
template <typename F>
Result<Value> Whole(Builtin id, const Value& v, F fn) {
  // Passing these through a double would lose digits above 2^53.
  if (v.IsInt() || v.IsUint()) return v;
  if (v.IsFloat()) return Value(fn(v.AsFloat()));
  return BadArgument(id, v);
}

// Returns the winning argument itself, so its kind is kept, and of equal arguments the first. args
// must not be empty, as best would stay null.
Result<Value> MinMax(Builtin id, std::span<const Value> args) {
  const Value* best = nullptr;
  for (const Value& v : args) {
    if (!v.IsNumber()) return BadArgument(id, v);
    // NaN has no place in an order, so the first one met is the answer; arguments after it are not
    // looked at, not even for their kind.
    if (v.IsFloat() && std::isnan(v.AsFloat())) return v;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    auto o = lang::Compare(v, *best);
    if ((id == Builtin::Min && o == lang::Order::Less) || (id == Builtin::Max && o == lang::Order::Greater)) best = &v;
  }
  return *best;
}

}  // namespace

// The outputs are written only when the name is found.
bool FindBuiltin(std::string_view name, Builtin* id, int* min_args, int* max_args) {
  for (const auto& b : kBuiltins) {
    if (b.name == name) {
      *id = b.id;
      *min_args = b.min_args;
      *max_args = b.max_args;
      return true;
    }
  }
  return false;
}

Result<Value> CallBuiltin(Builtin id, std::span<const Value> args) {
  // The first argument is read before the function is known, so the caller must pass at least one;
  // the counts in kBuiltins are not checked here.
  const Value& v = args[0];
  switch (id) {
    case Builtin::Len:
      // Text is measured in characters, bytes in bytes.
      if (v.IsString()) return Value(Characters(v.AsString()));
      if (auto* l = v.IfList()) return Value(static_cast<int64_t>(l->size()));
      if (auto* m = v.IfMap()) return Value(static_cast<int64_t>(m->size()));
      if (auto* b = v.IfBytes()) return Value(static_cast<int64_t>(b->size()));
      return BadArgument(id, v);
    case Builtin::Abs:
      if (v.IsInt()) {
        int64_t i = v.AsInt();
        // -INT64_MIN does not fit in int64_t, so the result turns into the float 2^63.
        if (i == INT64_MIN) return Value(kTwo63);
        return Value(i < 0 ? -i : i);
      }
      if (v.IsUint()) return v;
      if (v.IsFloat()) return Value(std::fabs(v.AsFloat()));
      return BadArgument(id, v);
    case Builtin::Ceil: return Whole(id, v, [](double f) { return std::ceil(f); });
    case Builtin::Floor: return Whole(id, v, [](double f) { return std::floor(f); });
    // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    case Builtin::Round: return Whole(id, v, [](double f) { return std::round(f); });
    case Builtin::Int: return ToInt(v);
    case Builtin::Float: return ToFloat(v);
    case Builtin::Min:
    case Builtin::Max: return MinMax(id, args);
  }
  return Fail("unknown built-in function");
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Any: return "any";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::List: return "list";
    case Type::Map: return "map";
    case Type::Time: return "time";
    case Type::Duration: return "duration";
  }
  return "?";
}

// Any never looks at the value, so null passes it as well.
bool Matches(Type t, const Value& v) {
  switch (t) {
    case Type::Any: return true;
    case Type::Bool: return v.IsBool();
    case Type::Number: return v.IsNumber();
    case Type::String: return v.IsString();
    case Type::List: return v.IsList();
    case Type::Map: return v.IsMap();
    case Type::Time: return v.IsTime();
    case Type::Duration: return v.IsDuration();
  }
  return false;
}

}  // namespace vaxo::platform::expr
