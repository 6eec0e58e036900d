// The dashboard record: how a dashboard is stored in the database node "dashboards", read from request
// bodies and written in answers, and the short form the listings answer.
//
// Plain values; use each from one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/kvdb/schema.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::dashboards {

namespace base = platform::base;

// A JSON value kept as its compact text. Empty text means no value (absent or null).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// One dashboard. JSON keys, in this order: "id", "name", "type", "desc", "settings", "default",
// "groups". Nothing is validated: a record with an empty name or type is stored as sent.
struct Dashboard {
  std::string ID;           // "id": 20-character identifier given when the dashboard is added; the key
  std::string Name;         // "name"
  std::string Type;         // "type": free text ("grid", "table", "webapp", ...)
  std::string Description;  // "desc"
  RawJSON Settings;         // "settings": any JSON value, stored and answered unchanged
  bool Default = false;     // "default": the default dashboard
  std::vector<std::string> Groups;  // "groups": the user groups that may see the dashboard

  // Not stored: whether Groups was given (a body's "groups" present and not null). An update replaces
  // the stored groups only when it was, so "groups": [] empties them and a missing list keeps them.
  bool HasGroups = false;

  static const platform::kvdb::Schema<Dashboard>& RecordSchema();
};

// A dashboard decoded from a JSON text.
struct Decoded {
  Dashboard record;
  bool null = false;  // the text was the JSON null (record left empty)
  bool has_name = false;  // "name" was given (not null): an update then renames
};

// Decodes a JSON text into a fresh Dashboard: keys matched without regard to letter case, unknown keys
// ignored. Fails on text that is not JSON, a value that is neither an object nor null, and a member of
// the wrong kind. `HasGroups` is set when "groups" is present and not null.
base::Result<Decoded> DecodeDashboard(std::string_view json_text);

// The whole record as JSON; "groups" is [] when the record has none, "settings" null when it has none.
std::string DashboardJSON(const Dashboard& d);

// One entry of a listing: "id", "name", "type", "desc" (left out when empty), "default", "groups".
struct ListEntry {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Description;
  bool Default = false;
  std::vector<std::string> Groups;
  bool GroupsNull = false;  // "groups" written as null instead of the list
};

// The entries as a JSON array ([] when there are none).
std::string ListJSON(const std::vector<ListEntry>& entries);

}  // namespace vaxo::dashboards

namespace vaxo::platform::kvdb {
// Stored as the JSON value itself (not as a string holding it).
template <>
struct Convert<vaxo::dashboards::RawJSON> {
  static Doc To(const vaxo::dashboards::RawJSON& v);
  static Status From(const Doc& d, vaxo::dashboards::RawJSON* out);
};
}  // namespace vaxo::platform::kvdb
