// Named timestamp formats: how a collector reads the timestamp of a received message by a format name,
// and the list of names the web UI offers (GET /v1/timestamp/formats).
//
// Names, in list order (letter case counts): RFC3339Zulu, RFC3339Numeric, RFC3339Offset, ISO8601,
// ISO8601T, ISO8601Compact, Unix, UnixMilli, UnixNano, Custom (a layout given by the caller).
//
// Pure functions apart from reading the clock; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/http/router.h"

namespace vaxo::datacollectors::dcutils {

namespace base = platform::base;

// One row of the list.
struct TimestampFormatInfo {
  std::string name;
  std::string label;
  std::string description;
  std::string example;
};

// Reads `value` by the format `format`; `custom_layout` is the layout of Custom. Never fails: when the
// named format gives no time, a text value is tried as 2006-01-02T15:04:05-0700 and then as
// 2006-01-02T15:04:05-07:00; when that fails too, `fallback` is returned as given. A time read is
// returned in UTC. A null value gives the fallback.
base::Time ParseTimestamp(const base::Value& value, std::string_view format, std::string_view custom_layout,
                          base::Time fallback);

// The ten rows with examples made from `now` (shown in UTC).
std::vector<TimestampFormatInfo> TimestampFormats(base::Time now);

// The answer of GET /v1/timestamp/formats: status 200, the rows as a JSON array.
platform::http::Response HandleGetTimestampFormats();

// Mounts GET /timestamp/formats in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::datacollectors::dcutils
