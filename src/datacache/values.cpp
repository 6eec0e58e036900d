#include "datacache/values.h"

#include <type_traits>

#include "platform/json/codec.h"
#include "platform/json/writer.h"

namespace vaxo::datacache {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;

base::Value AnyToValue(const metric::Any& v) {
  return std::visit(
      [](const auto& x) -> base::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return base::Value();
        } else if constexpr (std::is_same_v<T, metric::LatLon>) {
          return base::Value(base::ValueList{base::Value(x.lat), base::Value(x.lon)});
        } else {
          return base::Value(x);
        }
      },
      v);
}

rtypes::SeriesValue AnyToSeries(const metric::Any& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* p = std::get_if<metric::LatLon>(&v)) {
    auto text = platform::json::Encode(AnyToValue(*p));
    return text ? rtypes::SeriesValue(rtypes::RawJSON{*text}) : rtypes::SeriesValue();
  }
  if (const auto* dyn = std::get_if<base::Value>(&v)) {
    if (auto i = dyn->IfInt()) return static_cast<double>(*i);
    if (auto u = dyn->IfUint()) return static_cast<double>(*u);
  }
  return {};
}

std::string ValueText(const metric::Any& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return platform::json::Quote(*s);
  return metric::FormatAny(v);
}

}  // namespace vaxo::datacache
