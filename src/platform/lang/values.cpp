/*
 * Implements equality and ordering of values on one shared numeric comparison. Equal and Compare
 * send two numbers to CompareNumbers, which picks a routine by the kinds of both sides so that
 * mixed pairs are never rounded to a common type. Other values are compared only within their own
 * kind.
 */
#include <cmath>

#include "platform/lang/lang.h"

namespace vaxo::platform::lang {

using base::Kind;

std::string_view KindOf(const Value& v) { return base::KindName(v.kind()); }

namespace {

// Both powers of two are exact as doubles; the largest int64_t and uint64_t are not, and would
// round up to them.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

Order Sign(int c) { return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Same); }

// Corrects a result computed with the operands swapped; Same and Unordered hold either way round.
Order Flip(Order o) {
  if (o == Order::Less) return Order::Greater;
  if (o == Order::Greater) return Order::Less;
  return o;
}

// Exact comparison of a 64-bit integer with a double, without rounding the integer to a double.
Order CompareIntFloat(int64_t i, double f) {
  if (std::isnan(f)) return Order::Unordered;
  if (f >= kTwo63) return Order::Less;
  // These range checks must precede the cast below, which is undefined for a double that does not
  // fit. -2^63 itself fits, hence the strict test.
  if (f < -kTwo63) return Order::Greater;
  double t = std::trunc(f);
  auto ti = static_cast<int64_t>(t);
  if (i != ti) return Sign(i < ti ? -1 : 1);
  // The whole parts are equal, so the fraction decides: 3 against 3.5 leaves 0.5 and is Less, -3
  // against -3.5 leaves -0.5 and is Greater.
  double frac = f - t;
  return Sign(frac > 0 ? -1 : (frac < 0 ? 1 : 0));
}

Order CompareUintFloat(uint64_t u, double f) {
  if (std::isnan(f)) return Order::Unordered;
  if (f >= kTwo64) return Order::Less;
  if (f < 0) return Order::Greater;
  double t = std::trunc(f);
  auto tu = static_cast<uint64_t>(t);
  if (u != tu) return Sign(u < tu ? -1 : 1);
  return Sign(f > t ? -1 : 0);
}

Order CompareIntUint(int64_t i, uint64_t u) {
  // Must come before the cast, which would turn -1 into the largest uint64_t.
  if (i < 0) return Order::Less;
  auto iu = static_cast<uint64_t>(i);
  return Sign(iu < u ? -1 : (iu > u ? 1 : 0));
}

Order CompareNumbers(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::Int: {
      int64_t x = a.AsInt();
      if (b.IsInt()) return Sign(x < b.AsInt() ? -1 : (x > b.AsInt() ? 1 : 0));
      if (b.IsUint()) return CompareIntUint(x, b.AsUint());
      return CompareIntFloat(x, b.AsFloat());
    }
    case Kind::Uint: {
      uint64_t x = a.AsUint();
      if (b.IsUint()) return Sign(x < b.AsUint() ? -1 : (x > b.AsUint() ? 1 : 0));
      if (b.IsInt()) return Flip(CompareIntUint(b.AsInt(), x));
      return CompareUintFloat(x, b.AsFloat());
    }
    default: {
      double x = a.AsFloat();
      if (b.IsInt()) return Flip(CompareIntFloat(b.AsInt(), x));
      if (b.IsUint()) return Flip(CompareUintFloat(b.AsUint(), x));
      double y = b.AsFloat();
      if (std::isnan(x) || std::isnan(y)) return Order::Unordered;
      return Sign(x < y ? -1 : (x > y ? 1 : 0));
    }
  }
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  // NaN compares as Unordered, so it is not equal even to itself.
  if (a.IsNumber() && b.IsNumber()) return CompareNumbers(a, b) == Order::Same;
  return a == b;
}

Order Compare(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return CompareNumbers(a, b);
  if (a.kind() != b.kind()) return Order::Incomparable;
  switch (a.kind()) {
    case Kind::String: return Sign(a.AsString().compare(b.AsString()));
    case Kind::Time: {
      const auto& x = a.AsTime();
      const auto& y = b.AsTime();
      return Sign(x.Before(y) ? -1 : (x.After(y) ? 1 : 0));
    }
    case Kind::Duration: return Sign(a.AsDuration() < b.AsDuration() ? -1 : (a.AsDuration() > b.AsDuration() ? 1 : 0));
    default: return Order::Incomparable;
  }
}

}  // namespace vaxo::platform::lang
