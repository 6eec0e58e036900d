// What the device registry's listings answer (Registry::ListMetrics, ListNodes) and its export file
// (Registry::SerializeDevices).
//
// The metric listing and the node listing serve the data cache's metric interface, the rules engine,
// dashboards and the device routes. The export file devices/devices.json (under the application folder,
// or the working folder when none is set) holds the registered devices as a JSON array indented by two
// spaces; it is written for people and other tools and never read back.
//
// Thread safety: every listing may be called from any thread; rewrites of the export file are made one
// at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::devicemgr {

using platform::base::Result;
using platform::base::Status;

// Exclusion words of ListMetrics.
inline constexpr std::string_view kExcludeDisabled = "disabled";
inline constexpr std::string_view kExcludeUnregistered = "unregistered";

// One configured metric of one device.
struct MetricRow {
  std::string Node;    // device alias, else identifier
  std::string Metric;  // metric alias, else received name
  std::string Path;    // MetricPath(Node, Metric)
  std::string Type;    // configured type, possibly empty

  bool operator==(const MetricRow&) const = default;
};

// Registry::ListMetrics: the configured metrics of every device, sorted by node, then metric (byte order). Devices an exclusion
// word applies to are skipped ("disabled": disabled devices, "unregistered": devices not registered; other
// words are ignored). A non-empty `search` keeps the rows whose path contains it without regard to letter
// case; a non-empty `type` keeps the rows of exactly that type. A `limit` above zero keeps that many first
// rows. Empty before the registry opens; never fails. (Registry::ListMetrics)

// What the node listing tells about one node.
struct NodeMeta {
  std::string Description;
  bool IsEnabled = false;
  bool IsRegistered = false;
  int64_t Timeout = 0;
  int64_t LastSeen = 0;  // the live counter
  std::string LastError;
  int64_t MetricCount = 0;  // configured metrics
};

struct NodeListing {
  std::vector<std::string> Names;  // sorted; a name two enabled devices share appears twice
  std::map<std::string, NodeMeta> Meta;
};

// Registry::ListNodes: the node names of the enabled devices with their metadata. `refresh` changes
// nothing. Empty before the registry opens; never fails.
//
// Registry::SerializeDevices: rewrites devices/devices.json with the registered devices (their lastSeen
// refreshed from the live counter), replacing the file as a whole; removes the file when no device is
// registered. Nothing happens before the registry opens. Failures are logged (tag
// "devicemgr.SerializeDevices") and returned.

}  // namespace vaxo::devicemgr
