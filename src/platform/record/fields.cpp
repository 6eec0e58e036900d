/*
 * Holds the non-template helpers of the field tables: raw JSON text in and out, storage names, and
 * a number's range check.
 */
#include "platform/record/fields.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vaxo::platform::record {

void WriteRawOrNull(json::Writer& w, const std::string& text) {
  if (text.empty()) {
    w.Null();
  } else {
    w.Raw(text);
  }
}

void BindRawUnlessNull(json::Binder& b, std::string_view key, std::string* text) {
  const nlohmann::json* v = b.Find(key);
  if (v != nullptr && !v->is_null()) b.Raw(key, text);
}

namespace internal {

std::string SnakeCase(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    // Each ASCII capital gets its own underscore, a leading one too: "ID" would become "_i_d".
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// 2^63 is about 9.223e18, so ReadStrict's later cast to int64_t cannot overflow.
bool FitsInt64(double d) { return std::isfinite(d) && std::fabs(d) < 9.2e18; }

}  // namespace internal

}  // namespace vaxo::platform::record
