// The device routes: list, read, create, save, delete, enable and disable devices, and list their
// metrics. Plain functions that take the registry the routes were handed and what RegisterRoutes has read
// from the request (path parameters and body) and return the answer; RegisterRoutes mounts them in the token group, with the device page's
// dashboard settings (dashboard.h):
//
//   GET    /devices                           HandleListDevices
//   GET    /device/:deviceId                  HandleGetDevice
//   POST   /device                            HandleAddDevice
//   PUT    /device/:deviceId                  HandleSaveDevice
//   DELETE /device/:deviceId                  HandleDeleteDevice
//   POST   /device/:deviceId/enable           HandleEnableDevice
//   POST   /device/:deviceId/disable          HandleDisableDevice
//   GET    /datacache/metrics                 HandleListMetrics
//   POST   /datacache/get/metrics/for/nodes   HandleListMetricsForNodes
//
// Failures answer {"error": text} with the status given below. Every body checked against the device
// schema is refused, before anything else, with the schema's readable sentences (one per violation,
// joined by line breaks; fields named by their titles: "Device ID", "Alias", "Timeout", ...).
//
// Thread safety: every handler may run in any number of request tasks at once, beside the normaliser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicemgr/registry.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace vaxo::platform::json {
class Binder;
}

namespace vaxo::devicemgr {

// 200 and the JSON array of every record, discovered and registered, each with lastSeen refreshed
// from its live counter (sorted by device identifier; [] when there are none).
platform::http::Response HandleListDevices(const Registry& reg);

// 200 and the record of exactly this identifier (no alias lookup); 404 "device not found".
platform::http::Response HandleGetDevice(const Registry& reg, std::string_view device_id);

// Creates a registered device from the body (`body` is nullopt when the request body could not be
// read). 201 and the new record. 400: "failed to read request body", the schema's sentences or
// "validation failed: <reason>" for a body that is not JSON, "invalid request format", "failed to compile
// expression for metric '<name>': <error>", "deviceId is required". 409: "Device '<id>' already exists",
// "device already exists" (a concurrent create won), "Alias '<alias>' is already in use as a deviceID for
// another record", "Alias '<alias>' is already in use for device '<id>'", "A device with ID '<id>' is
// already in use as an alias for device '<other>'".
platform::http::Response HandleAddDevice(Registry& reg, std::optional<std::string_view> body);

// Creates or replaces the device `device_id` (the body's deviceId is ignored): alias, description,
// isEnabled, tags, location, metrics and timeout are replaced whole (absent keys become empty, false or
// 0); id, createdAt and the live last-seen of an existing record are kept. 200 and the record; errors as
// HandleAddDevice, without the two "already exists".
platform::http::Response HandleSaveDevice(Registry& reg, std::string_view device_id,
                                          std::optional<std::string_view> body);

// Removes the device and its time-out. 200 "deleted"; 404 "device not found"; 500 "Failed to delete
// device from database" (the device is then out of memory but still stored).
platform::http::Response HandleDeleteDevice(Registry& reg, std::string_view device_id);

// Enable or disable a device (its last error is cleared, its time-out armed or removed). 200 "enabled"
// or "disabled"; 404 "device not found".
platform::http::Response HandleEnableDevice(Registry& reg, std::string_view device_id);
platform::http::Response HandleDisableDevice(Registry& reg, std::string_view device_id);

// 200 and the sorted, distinct metric names of the enabled devices, "DevicesRegistered" left out.
platform::http::Response HandleListMetrics(const Registry& reg);

// The body of the metric listing for nodes; JSON keys "Nodes", "Metrics" (not used) and "Type", matched
// without regard to letter case.
struct NodesRequest {
  std::vector<std::string> Nodes;
  std::vector<std::string> Metrics;
  std::string Type;

  // Binds the fields for the web server's JSON binder.
  void Bind(platform::json::Binder& b);
};

// 200 and one entry {"node", "metric", "value", "type"} per metric name (the first node in node order
// wins), restricted to `Nodes` when given and to `Type` (compared in lower case) when given; "value" is
// the latest cached value (`read_latest`, the data cache's), left out when there is none (or no reader),
// as are empty texts.
// A request that could not be bound (the error's text) answers 500 with the JSON text
// "Error in reading request data:" followed by that text.
platform::http::Response HandleListMetricsForNodes(const Registry& reg, const ReadLatestFunc& read_latest,
                                                   const platform::base::Result<NodesRequest>& request);

// What the routes work on, handed to them when they are mounted: the server's registry (which outlives
// the web server) and the data cache's latest values (none: the node metric listing shows no values).
struct RouteDeps {
  Registry& registry;
  ReadLatestFunc read_latest;
};

// Mounts the routes above and GET and PUT /device/dashboard in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1, RouteDeps deps);

}  // namespace vaxo::devicemgr
