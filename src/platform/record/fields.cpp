#include "platform/record/fields.h"

#include <nlohmann/json.hpp>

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

}  // namespace vaxo::platform::record
