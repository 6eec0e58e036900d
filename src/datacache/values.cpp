/*
 * Turns a sample's variant value into a history series cell or into text that can stand in JSON as
 * it is, by trying the alternatives that need special handling in turn.
 */
#include "datacache/values.h"

#include "platform/json/codec.h"
#include "platform/json/writer.h"

namespace vaxo::datacache {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;

rtypes::SeriesValue AnyToSeries(const metric::Any& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* p = std::get_if<metric::LatLon>(&v)) {
    auto text = platform::json::Encode(metric::ToValue(*p));
    // A position that cannot be encoded gives an empty cell, not an error.
    return text ? rtypes::SeriesValue(rtypes::RawJSON{*text}) : rtypes::SeriesValue();
  }
  if (const auto* dyn = std::get_if<base::Value>(&v)) {
    if (auto i = dyn->IfInt()) return static_cast<double>(*i);
    // Integers beyond 2^53 may be rounded, since a double cannot hold them all.
    if (auto u = dyn->IfUint()) return static_cast<double>(*u);
  }
  return {};
}

std::string ValueText(const metric::Any& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return platform::json::Quote(*s);
  return metric::FormatAny(v);
}

}  // namespace vaxo::datacache
