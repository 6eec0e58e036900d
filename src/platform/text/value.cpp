/*
 * Prints dynamic values by switching on their kind. AppendValue does the work for the plain text
 * and calls itself for the items of lists and maps, with nested text landing in the same output
 * string. QuoteValue handles text, bytes and lists itself and falls back to the plain form for the
 * rest. ToFloat is a separate switch that yields a number or nothing.
 */
#include "platform/text/value.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/text/duration.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::text {

void AppendValue(std::string& out, const base::Value& v) {
  using base::Kind;
  // There is no default case: a kind without a case of its own would append nothing.
  switch (v.kind()) {
    case Kind::Null: out += "<nil>"; return;
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); return;
    case Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", v.AsUint()); return;
    case Kind::Float: AppendFloat(out, v.AsFloat()); return;
    case Kind::String: out += v.AsString(); return;
    case Kind::Bytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : *v.IfBytes()) {
        if (!first) out += ' ';
        first = false;
        // fmt prints an unsigned 8-bit integer as a number, not as a character, so 104 comes out
        // as "104" and not "h".
        fmt::format_to(std::back_inserter(out), "{}", b);
      }
      out += ']';
      return;
    }
    case Kind::Time: out += timefmt::FormatDefault(v.AsTime()); return;
    case Kind::Duration: AppendDuration(out, v.AsDuration()); return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const base::Value& item : *v.IfList()) {
        if (!first) out += ' ';
        first = false;
        // Recursion keeps the nesting visible, as in "[[1 2] 3]"; its depth follows that of the
        // value.
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : *v.IfMap()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
  }
}

std::string FormatValue(const base::Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string QuoteValue(const base::Value& v) {
  if (const std::string* s = v.IfString()) return Quote(*s);
  if (const base::Bytes* b = v.IfBytes()) {
    // Views the bytes as characters without copying them; b stays owned by v, which outlives the
    // call to Quote.
    return Quote(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
  if (const base::ValueList* list = v.IfList()) {
    std::string out = "[";
    bool first = true;
    for (const base::Value& item : *list) {
      if (!first) out += ' ';
      first = false;
      // Nested lists are quoted at every level, but a map among the items takes the fallback
      // below, so text inside it stays unquoted.
      out += QuoteValue(item);
    }
    out += ']';
    return out;
  }
  return FormatValue(v);
}

std::string_view TypeName(const base::Value& v) { return base::KindName(v.kind()); }

std::optional<double> ToFloat(const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::Null: return 0.0;
    case Kind::Bool: return v.AsBool() ? 1.0 : 0.0;
    // A double holds integers exactly up to 2^53; larger ones, here and in the unsigned case, may
    // be rounded.
    case Kind::Int: return static_cast<double>(v.AsInt());
    case Kind::Uint: return static_cast<double>(v.AsUint());
    case Kind::Float: return v.AsFloat();
    case Kind::String: {
      auto f = ParseFloat(v.AsString());
      if (!f) return std::nullopt;
      return *f;
    }
    // Bytes, times, durations, lists and maps end here: a duration is not turned into a count of
    // some unit.
    default: return std::nullopt;
  }
}

}  // namespace vaxo::platform::text
