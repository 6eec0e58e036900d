/*
 * Checks a collector's options against the form the web UI draws for its type, and gathers one
 * sentence for each bad field. CheckOptionFields takes the options out of the configuration,
 * formOf loads the schema from the embedded web files, and checkObject and check walk schema and
 * options together, calling each other for nested objects and lists. Problems are appended to one
 * list in the order found, so a user sees them together. Whatever cannot be looked up or decoded
 * passes without complaint.
 */
#include "datacollectors/fieldcheck.h"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/value.h"
#include "platform/json/codec.h"
#include "webui/webui.h"

namespace vaxo::datacollectors {

namespace {

namespace json = platform::json;
using platform::base::Value;

// Gives null for a value that is not a map as well as for a missing key, so lookups need no kind
// check first. The pointer leads into `map` and is good only while that lives.
const Value* member(const Value& map, std::string_view key) {
  const auto* m = map.IfMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

std::string text(const Value& map, std::string_view key) {
  const Value* v = member(map, key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// The form of one collector type: its entry in collectors.json, or for the Modbus and LabJack collectors
// the entry of modbus.json with the schedule's fields beside it.
Value formOf(int type) {
  // A missing or undecodable file gives a null value, which in the end makes CheckOptionFields
  // pass.
  auto load = [](std::string_view path) -> Value {
    const webui::WebFile* f = webui::Find(path);
    if (f == nullptr) return Value();
    auto v = json::Decode(f->data);
    return v ? *v : Value();
  };
  if (type == 14 || type == 15) {
    Value all = load("/static/schemas/modbus.json");
    const Value* kind = member(all, type == 14 ? "modbus" : "labjack");
    if (kind == nullptr) return Value();
    Value form = kind->Clone();
    const Value* schedule = member(all, "schedule");
    const Value* props = member(form, "properties");
    if (schedule != nullptr && schedule->IfMap() != nullptr && props != nullptr && props->IfMap() != nullptr) {
      // emplace keeps an entry that exists, so a property of the kind itself wins over a schedule
      // field of the same name.
      for (const auto& [k, v] : *schedule->IfMap()) props->IfMap()->emplace(k, v);
    }
    return form;
  }
  Value all = load("/static/schemas/collectors.json");
  const Value* form = member(all, std::to_string(type));
  return form != nullptr ? *form : Value();
}

// The first text found wins: the title, then the label of the UI part, then the bare key.
std::string labelOf(const Value& schema, const std::string& key) {
  std::string t = text(schema, "title");
  if (t.empty()) {
    if (const Value* ui = member(schema, "ui:schema")) t = text(*ui, "ui:label");
  }
  return t.empty() ? key : t;
}

std::string shown(const Value& v) {
  if (v.IsString()) return "\"" + v.AsString() + "\"";
  auto e = json::Encode(v);
  return e ? *e : std::string("?");
}

bool isHost(std::string_view s) {
  if (s.size() > 253) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// The port in `v` (text of digits or a whole number), or -1.
int64_t portOf(const Value& v) {
  if (v.IsString()) {
    const std::string& s = v.AsString();
    // At most six digits, so the sum below stays under a million and cannot overflow. "70000"
    // comes back as 70000 and is refused by the caller's range check.
    if (s.empty() || s.size() > 6) return -1;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  double d = 0;
  // The size limit comes before the cast, which would be undefined for a double too large for
  // int64_t.
  if (v.ToDouble(&d) && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) return static_cast<int64_t>(d);
  return -1;
}

std::string number(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

// Declared ahead because checkObject and check call each other.
void check(const Value& schema, const Value& value, const std::string& label, std::vector<std::string>* out);

// Whether a field is part of the form for these options: a field shown only when another field has a
// value ("ui:showIf": {field: value or [values]}) is not used otherwise, and not checked.
bool applies(const Value& schema, const Value& options) {
  const Value* ui = member(schema, "ui:schema");
  const Value* cond = ui != nullptr ? member(*ui, "ui:showIf") : nullptr;
  if (cond == nullptr || cond->IfMap() == nullptr) return true;
  // Every named field must match, and a list matches by any one of its values. An option that is
  // absent compares as null, so a condition wanting "tcp" then hides the field.
  for (const auto& [key, want] : *cond->IfMap()) {
    const Value* have = member(options, key);
    const Value got = have != nullptr ? *have : Value();
    bool ok = false;
    if (const auto* list = want.IfList()) {
      for (const auto& w : *list) ok = ok || w == got;
    } else {
      ok = want == got;
    }
    if (!ok) return false;
  }
  return true;
}

void checkObject(const Value& schema, const Value& value, std::vector<std::string>* out) {
  const Value* props = member(schema, "properties");
  if (props == nullptr || props->IfMap() == nullptr || value.IfMap() == nullptr) return;
  // Goes by the form's properties, so options the form does not know and fields that are absent
  // raise nothing. Conditions look only at fields of this same object, not at an outer one.
  for (const auto& [key, sub] : *props->IfMap()) {
    const Value* v = member(value, key);
    if (v != nullptr && applies(sub, value)) check(sub, *v, labelOf(sub, key), out);
  }
}

void check(const Value& schema, const Value& value, const std::string& label, std::vector<std::string>* out) {
  if (value.IsNull()) return;
  const std::string type = text(schema, "type");
  const std::string format = text(schema, "format");
  if (type == "object") return checkObject(schema, value, out);
  if (type == "array") {
    const Value* items = member(schema, "items");
    const auto* list = value.IfList();
    if (items == nullptr || list == nullptr) return;
    for (size_t i = 0; i < list->size(); ++i) {
      if (text(*items, "type") == "object") {
        // Collected apart so that each sentence can be given its entry number, counted from 1: a
        // bad port in the second entry ends in "(entry 2)".
        std::vector<std::string> inner;
        checkObject(*items, (*list)[i], &inner);
        for (auto& line : inner) out->push_back(fmt::format("{} (entry {})", line, i + 1));
      } else {
        check(*items, (*list)[i], label, out);
      }
    }
    return;
  }
  // The format is looked at before the type, so a port or host field never reaches the minimum and
  // maximum check below.
  if (format == "port") {
    if (value.IsString() && value.AsString().empty()) return;  // not set: the collector's default
    const int64_t p = portOf(value);
    if (p < 1 || p > 65535) out->push_back(label + " must be a port from 1 to 65535, not " + shown(value));
    return;
  }
  if (format == "host") {
    if (value.IsString() && !isHost(value.AsString())) {
      out->push_back(label + " must be an address or a host name (no blanks, no scheme), not " + shown(value));
    }
    return;
  }
  if (type == "integer" || type == "number") {
    double d = 0;
    if (!value.ToDouble(&d)) return;  // a value of another kind is the collector's own check's
    // Returns after this message, so 2.5 in an integer field is reported once even if it is also
    // out of bounds.
    if (type == "integer" && d != std::floor(d)) {
      out->push_back(label + " must be a whole number, not " + shown(value));
      return;
    }
    const Value* lo = member(schema, "minimum");
    const Value* hi = member(schema, "maximum");
    double min = 0, max = 0;
    const bool has_min = lo != nullptr && lo->ToDouble(&min);
    const bool has_max = hi != nullptr && hi->ToDouble(&max);
    // Both bounds are inclusive, and either may be missing. With only a minimum of 1, a value of 0
    // gives "must be at least 1, not 0".
    if ((has_min && d < min) || (has_max && d > max)) {
      std::string range = has_min && has_max ? "from " + number(min) + " to " + number(max)
                          : has_min          ? "at least " + number(min)
                                             : "at most " + number(max);
      out->push_back(label + " must be " + range + ", not " + shown(value));
    }
  }
}

}  // namespace

base::Status CheckOptionFields(int type, std::string_view config_text) {
  auto config = json::Decode(config_text);
  if (!config) return base::Ok();
  const Value* controller = member(*config, "controller");
  const Value* options = controller != nullptr ? member(*controller, "options") : nullptr;
  // Configurations without an options map pass here, before any schema is loaded.
  if (options == nullptr || options->IfMap() == nullptr) return base::Ok();
  const Value form = formOf(type);
  if (form.IfMap() == nullptr) return base::Ok();
  std::vector<std::string> problems;
  checkObject(form, *options, &problems);
  if (problems.empty()) return base::Ok();
  std::string message = "Invalid configuration provided: ";
  for (size_t i = 0; i < problems.size(); ++i) message += (i ? "\n" : "") + problems[i];
  return base::Fail(message);
}

}  // namespace vaxo::datacollectors
