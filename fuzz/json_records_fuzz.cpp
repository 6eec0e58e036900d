// The bulk bodies' fast reader against the full parser: a text it accepts is JSON, and every record and
// member it reports is the one the parsed document holds (the last of a repeated key), with the same kind
// and value.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include <nlohmann/json.hpp>

#include "platform/json/records.h"

using namespace vaxo::platform;

namespace {

using Kind = json::ScalarEvent::Kind;

// A scalar as the reader reported it, its text kept.
struct Seen {
  json::ScalarEvent event;
  std::string text;
};

Seen Keep(const json::ScalarEvent& e) {
  Seen s{e, e.text != nullptr ? *e.text : std::string()};
  s.event.text = nullptr;
  return s;
}

bool Same(const Seen& s, const nlohmann::json& v) {
  const json::ScalarEvent& e = s.event;
  switch (e.kind) {
    case Kind::Null: return v.is_null();
    case Kind::Bool: return v.is_boolean() && v.get<bool>() == e.boolean;
    case Kind::Negative: return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == e.integer;
    case Kind::Unsigned: return v.is_number_unsigned() && v.get<uint64_t>() == e.whole;
    case Kind::Float: return v.is_number_float() && v.get<double>() == e.number;
    case Kind::String: return v.is_string() && v.get_ref<const std::string&>() == s.text;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vaxo::fuzz::AsText(data, size);
  // The last event of each key: of the outer object, and of each record.
  std::map<std::string, Seen, std::less<>> outer;
  std::vector<std::map<std::string, Seen, std::less<>>> records;
  json::RecordScan scan;
  scan.outer = [&](std::string_view key, json::ScalarEvent& v) {
    outer.insert_or_assign(std::string(key), Keep(v));
    return true;
  };
  scan.record = [&](size_t index) {
    vaxo::fuzz::Require(index == records.size(), "records are counted from 0 in order");
    records.emplace_back();
    return true;
  };
  scan.member = [&](std::string_view key, json::ScalarEvent& v) {
    records.back().insert_or_assign(std::string(key), Keep(v));
    return true;
  };
  if (!json::ScanRecords(text, "data", scan)) return 0;

  vaxo::fuzz::Require(nlohmann::json::accept(text), "an accepted text is JSON");
  const nlohmann::json doc = nlohmann::json::parse(text);
  vaxo::fuzz::Require(doc.is_object() && doc.contains("data") && doc["data"].is_array(), "the shape");
  vaxo::fuzz::Require(doc.size() == outer.size() + 1, "every outer member reported");
  for (const auto& [key, s] : outer) {
    vaxo::fuzz::Require(doc.contains(key) && Same(s, doc[key]), "outer members as parsed");
  }
  const nlohmann::json& items = doc["data"];
  vaxo::fuzz::Require(items.size() == records.size(), "every record reported");
  for (size_t i = 0; i < records.size(); ++i) {
    vaxo::fuzz::Require(items[i].is_object() && items[i].size() == records[i].size(), "every member reported");
    for (const auto& [key, s] : records[i]) {
      vaxo::fuzz::Require(items[i].contains(key) && Same(s, items[i][key]), "members as parsed");
    }
  }
  return 0;
}
