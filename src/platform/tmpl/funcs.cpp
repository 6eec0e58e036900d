/*
 * Maps template function names to Builtin codes through one table and runs the call behind each
 * code. Arity lives only in that table: CallBuiltin reads args[0], and args[1] for the two-operand
 * comparisons, without looking at the count, so the count must have been checked against
 * BuiltinArity first. Calls then go to small helpers for indexing, slicing, length and ordering,
 * or to the Sprint family after Plain has stripped the flags from the arguments. Failures come
 * back as error values holding only the message. Nothing here keeps state between calls.
 */
#include "platform/tmpl/funcs.h"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "platform/lang/lang.h"
#include "platform/text/escape.h"
#include "platform/text/value.h"
#include "platform/tmpl/printf.h"

namespace vaxo::platform::tmpl::internal {

namespace {

using base::Value;

struct Entry {
  std::string_view name;
  Builtin builtin;
  int min;
  int max;
};

// The size must equal the number of rows: one row too many fails to compile, while one too few
// leaves a blank entry whose empty name LookupBuiltin would match. Lookups scan from the front, so
// the order of rows has no effect on results.
constexpr std::array<Entry, 18> kBuiltins{{
    {"and", Builtin::And, 1, -1},
    {"eq", Builtin::Eq, 2, -1},
    {"ge", Builtin::Ge, 2, 2},
    {"gt", Builtin::Gt, 2, 2},
    {"html", Builtin::Html, 0, -1},
    {"index", Builtin::Index, 1, -1},
    {"js", Builtin::Js, 0, -1},
    {"le", Builtin::Le, 2, 2},
    {"len", Builtin::Len, 1, 1},
    {"lt", Builtin::Lt, 2, 2},
    {"ne", Builtin::Ne, 2, 2},
    {"not", Builtin::Not, 1, 1},
    {"or", Builtin::Or, 1, -1},
    {"print", Builtin::Print, 0, -1},
    {"printf", Builtin::Printf, 1, -1},
    {"println", Builtin::Println, 0, -1},
    {"slice", Builtin::Slice, 1, 3},
    {"urlquery", Builtin::Urlquery, 0, -1},
}};

std::unexpected<base::Error> Fail(std::string text) { return std::unexpected<base::Error>(base::Error(std::move(text))); }

// Copies out the bare values and drops the missing and html flags, so the printing functions see a
// missing key as plain null.
std::vector<Value> Plain(std::span<const Val> args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const Val& a : args) out.push_back(a.v);
  return out;
}

std::string_view Kind(const Value& v) { return lang::KindOf(v); }

// An index argument as a non-negative position, or an error text.
base::Result<size_t> Position(const Value& v) {
  double d = 0;
  if (const int64_t* i = v.IfInt()) {
    if (*i < 0) return Fail(fmt::format("index out of range: {}", *i));
    // The clamp matters where size_t is narrower than 64 bits: a huge index becomes SIZE_MAX
    // rather than wrapping round to a small position that looks valid.
    return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(*i), SIZE_MAX));
  }
  if (const uint64_t* u = v.IfUint()) return static_cast<size_t>(std::min<uint64_t>(*u, SIZE_MAX));
  // Whole floats count as positions, so 1.0 means 1, while 1.5, NaN and infinity fall through to
  // the type error at the end.
  if (v.IsFloat() && v.ToDouble(&d) && std::isfinite(d) && std::trunc(d) == d) {
    if (d < 0) return Fail(fmt::format("index out of range: {}", d));
    // Casting a float beyond the range of the target type is undefined, so large values become
    // SIZE_MAX and are left for the caller's length check to reject.
    return d >= 1e18 ? SIZE_MAX : static_cast<size_t>(d);
  }
  return Fail(fmt::format("cannot index with a value of type {}", Kind(v)));
}

// Counts bytes for texts. Maps and scalars give 0, so callers sort out those kinds before they
// ask.
size_t Length(const Value& v) {
  if (const std::string* s = v.IfString()) return s->size();
  if (const base::Bytes* b = v.IfBytes()) return b->size();
  if (const base::ValueList* l = v.IfList()) return l->size();
  return 0;
}

// Applies the keys from left to right, each to the result of the one before; with no keys the
// first argument comes back with its flags intact.
base::Result<Val> Index(std::span<const Val> args) {
  Val item = args[0];
  for (const Val& key : args.subspan(1)) {
    const Value& v = item.v;
    if (item.missing || v.IsNull()) return Fail("index of nil");
    if (const base::ValueMap* m = v.IfMap()) {
      const std::string* k = key.v.IfString();
      if (k == nullptr) return Fail(fmt::format("map key must be a string, not {}", Kind(key.v)));
      auto it = m->find(*k);
      // An absent key is not an error in itself: it yields a missing null, and only a further key
      // fails, with "index of nil". The new Val is complete before it is assigned, which is needed
      // because m and it point into the item being replaced.
      item = it == m->end() ? Val{Value(), true, false} : Val{it->second, false, false};
      continue;
    }
    if (!v.IsList() && !v.IsString() && !v.IsBytes()) return Fail(fmt::format("can't index item of type {}", Kind(v)));
    auto pos = Position(key.v);
    if (!pos) return std::unexpected(pos.error());
    // The position must be below the length, so 3 fails on a list of three. The message shows the
    // key as given, not the clamped position.
    if (*pos >= Length(v)) return Fail(fmt::format("index out of range: {}", text::FormatValue(key.v)));
    if (const base::ValueList* l = v.IfList()) {
      item = Val{(*l)[*pos], false, false};
    } else if (const std::string* s = v.IfString()) {
      // Indexing a text gives the byte as a number, not a character: position 0 of "boiler" is 98.
      // Going through unsigned char keeps bytes from 0x80 up from turning into huge values by sign
      // extension.
      item = Val{Value(static_cast<uint64_t>(static_cast<unsigned char>((*s)[*pos]))), false, false};
    } else {
      item = Val{Value(static_cast<uint64_t>((*v.IfBytes())[*pos])), false, false};
    }
  }
  return item;
}

// Copies the half-open range from..to, with 0 and the length as defaults. A bound equal to the
// length is allowed, so slicing three elements from 3 gives an empty list. Texts are cut at byte
// positions.
base::Result<Val> Slice(std::span<const Val> args) {
  const Value& v = args[0].v;
  if (v.IsNull()) return Fail("slice of nil");
  if (!v.IsList() && !v.IsString() && !v.IsBytes()) return Fail(fmt::format("can't slice item of type {}", Kind(v)));
  size_t len = Length(v);
  size_t from = 0;
  size_t to = len;
  if (args.size() > 1) {
    auto p = Position(args[1].v);
    if (!p) return std::unexpected(p.error());
    from = *p;
  }
  if (args.size() > 2) {
    auto p = Position(args[2].v);
    if (!p) return std::unexpected(p.error());
    to = *p;
  }
  // Reading args[1] and args[2] in these messages needs no count check: the defaults 0 and len
  // can't exceed len, so a failing bound was passed as an argument.
  if (from > len) return Fail(fmt::format("index out of range: {}", text::FormatValue(args[1].v)));
  if (to > len) return Fail(fmt::format("index out of range: {}", text::FormatValue(args[2].v)));
  if (from > to) return Fail(fmt::format("invalid slice index: {} > {}", from, to));
  if (const std::string* s = v.IfString()) return Val{Value(s->substr(from, to - from)), false, false};
  if (const base::Bytes* b = v.IfBytes()) {
    auto first = b->begin() + static_cast<std::ptrdiff_t>(from);
    return Val{Value(base::Bytes(first, first + static_cast<std::ptrdiff_t>(to - from))), false, false};
  }
  const base::ValueList& l = *v.IfList();
  auto first = l.begin() + static_cast<std::ptrdiff_t>(from);
  return Val{Value(base::ValueList(first, first + static_cast<std::ptrdiff_t>(to - from))), false, false};
}

base::Result<Val> Len(const Value& v) {
  if (v.IsNull()) return Fail("len of nil");
  // Maps are counted here because Length reports 0 for them.
  if (const base::ValueMap* m = v.IfMap()) return Val{Value(static_cast<int64_t>(m->size())), false, false};
  if (!v.IsList() && !v.IsString() && !v.IsBytes()) return Fail(fmt::format("len of type {}", Kind(v)));
  return Val{Value(static_cast<int64_t>(Length(v))), false, false};
}

base::Result<Val> Ordered(Builtin b, const Value& x, const Value& y) {
  lang::Order o = lang::Compare(x, y);
  if (o == lang::Order::Incomparable) {
    return Fail(fmt::format("incompatible types for comparison: {} and {}", Kind(x), Kind(y)));
  }
  bool r = false;
  switch (b) {
    case Builtin::Lt: r = o == lang::Order::Less; break;
    case Builtin::Le: r = o == lang::Order::Less || o == lang::Order::Same; break;
    case Builtin::Gt: r = o == lang::Order::Greater; break;
    // Stands for Ge, the one other code that CallBuiltin passes on.
    default: r = o == lang::Order::Greater || o == lang::Order::Same; break;
  }
  return Val{Value(r), false, false};
}

}  // namespace

Builtin LookupBuiltin(std::string_view name) {
  for (const Entry& e : kBuiltins) {
    if (e.name == name) return e.builtin;
  }
  return Builtin::None;
}

// A code without a row, such as Builtin::None, gets 0 and -1, which accepts any number of
// arguments.
void BuiltinArity(Builtin b, int* min, int* max) {
  for (const Entry& e : kBuiltins) {
    if (e.builtin == b) {
      *min = e.min;
      *max = e.max;
      return;
    }
  }
  *min = 0;
  *max = -1;
}

// NaN differs from zero and so counts as true; a zero duration is false, but a time is true
// whatever it holds.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case base::Kind::Null: return false;
    case base::Kind::Bool: return v.AsBool();
    case base::Kind::Int: return v.AsInt() != 0;
    case base::Kind::Uint: return v.AsUint() != 0;
    case base::Kind::Float: return v.AsFloat() != 0;
    case base::Kind::String: return !v.AsString().empty();
    case base::Kind::Bytes: return !v.IfBytes()->empty();
    case base::Kind::Duration: return v.AsDuration().ns != 0;
    case base::Kind::List: return !v.IfList()->empty();
    case base::Kind::Map: return !v.IfMap()->empty();
    case base::Kind::Time: return true;
  }
  return true;
}

base::Result<Val> CallBuiltin(Builtin b, std::span<const Val> args) {
  // Wraps a result with both flags off. Even the output of html is therefore not marked as
  // vouched-for markup.
  auto out = [](Value v) { return Val{std::move(v), false, false}; };
  switch (b) {
    case Builtin::Not: return out(Value(!Truth(args[0].v)));
    case Builtin::Eq:
      // Compares the first argument with each later one, not the later ones with each other: eq 3
      // 1 2 3 is true at the last step.
      for (const Val& other : args.subspan(1)) {
        if (lang::Equal(args[0].v, other.v)) return out(Value(true));
      }
      return out(Value(false));
    case Builtin::Ne: return out(Value(!lang::Equal(args[0].v, args[1].v)));
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: return Ordered(b, args[0].v, args[1].v);
    case Builtin::Len: return Len(args[0].v);
    case Builtin::Index: return Index(args);
    case Builtin::Slice: return Slice(args);
    case Builtin::Print: return out(Value(Sprint(Plain(args))));
    case Builtin::Println: return out(Value(Sprintln(Plain(args))));
    case Builtin::Printf: {
      const std::string* format = args[0].v.IfString();
      if (format == nullptr) return Fail(fmt::format("format must be a string, not {}", Kind(args[0].v)));
      std::vector<Value> rest = Plain(args.subspan(1));
      return out(Value(Sprintf(*format, rest)));
    }
    // For this and the two cases below, the arguments are joined by Sprint first and escaped as
    // one text, so urlquery "x" 1 gives x1.
    case Builtin::Html: return out(Value(text::HTMLEscape(Sprint(Plain(args)))));
    case Builtin::Js: return out(Value(JSEscape(Sprint(Plain(args)))));
    case Builtin::Urlquery: return out(Value(text::QueryEscape(Sprint(Plain(args)))));
    // And and Or end here although the table lists them, as does None.
    default: return Fail("not a plain built-in function");
  }
}

// Goes through the input once, byte by byte, so the backslashes it adds are not escaped again.
// Bytes of other UTF-8 characters are copied unchanged.
std::string JSEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      case '<':
      case '>':
      case '&':
      case '=': fmt::format_to(std::back_inserter(out), "\\u{:04X}", c); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", c);
      continue;
    }
    // U+2028 and U+2029 end a line in older JavaScript.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // In UTF-8 these two characters are E2 80 A8 and E2 80 A9. Skipping two here and one in the
      // loop header passes over all three bytes.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace vaxo::platform::tmpl::internal
