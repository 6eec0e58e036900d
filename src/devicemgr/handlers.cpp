/*
 * Answers the device requests on top of one shared Registry: a handler looks up a record, works on
 * it under that record's own lock and builds the JSON reply. Create and replace both run through
 * saveDevice, enable and disable through setEnabled; these two change the record in memory first,
 * store it while its lock is still held, and call SerializeDevices once the lock is released.
 * Records are held by shared pointer, so one that is removed meanwhile stays valid for a request
 * already using it. RegisterRoutes ties the handlers to their paths.
 */
#include "devicemgr/handlers.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "devicemgr/admin.h"
#include "devicemgr/dashboard.h"
#include "devicemgr/internal.h"
#include "devicemgr/registry.h"
#include "jsonschema/jsonschema.h"
#include "platform/http/bind.h"
#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/kvdb.h"
#include "rlog/rlog.h"

namespace vaxo::devicemgr {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;
namespace kvdb = platform::kvdb;

namespace {

// Built on the first call and kept for the life of the process. C++ initialises a function-local
// static once, even when several requests arrive together.
const jsonschema::Validator& deviceValidator() {
  // The schema is embedded from device.schema.json, which a test compiles: it always reads.
  static const jsonschema::Validator v = *jsonschema::NewValidator(internal::DeviceSchema());
  return v;
}

// Success replies such as "deleted" are JSON strings, so the quotes are part of the body.
std::string jsonText(std::string_view s) { return json::Quote(s); }

// The text goes through the writer because it can hold quotes and line breaks, such as the
// schema's joined sentences, which have to be escaped.
http::Response errorReply(int status, std::string_view text) {
  std::string body;
  json::Writer w(&body);
  w.BeginObject().Member("error", text).EndObject();
  (void)w.Finish();
  return http::JSONBlob(status, std::move(body));
}

http::Response notFound() { return errorReply(404, "device not found"); }
http::Response notInitialized() { return errorReply(500, "device manager not initialized"); }

// The record as JSON with lastSeen refreshed; takes the record's write lock.
std::string answerRecord(DeviceRecord& rec) {
  // A shared lock is not enough even for a read request, since the refresh below assigns LastSeen.
  std::unique_lock lock(rec.GetLock());
  rec.LastSeen = rec.GetLastSeen();
  std::string body;
  json::Writer w(&body);
  rec.WriteJSON(w);
  (void)w.Finish();
  return body;
}

// Callers log a failed store and carry on: the change stays in memory and the reply is still a
// success.
void logStoreFailure(std::string_view tag, const std::string& device_id, const base::Error& err) {
  rlog::Errorf(err, tag, "Failed to store device {}", device_id);
}

// Checks run before any change: body, schema, decoding, metric expressions, identifier, then
// conflicts with other devices. A refused request therefore leaves memory and database as they
// were. `route_id` is read only when `creating` is false.
http::Response saveDevice(Registry& reg, bool creating, std::string_view route_id,
                          std::optional<std::string_view> body) {
  if (!body) return errorReply(400, "failed to read request body");
  if (auto st = deviceValidator().Validate(*body); !st) return errorReply(400, st.error().Text());
  auto decoded = DecodeDeviceRecord(*body);
  if (!decoded) return errorReply(400, "invalid request format");
  DeviceRecord& in = *decoded;
  // Taken by reference because the compiled expression has to stay in `in`, from which the metrics
  // are copied into the record.
  for (auto& [name, config] : in.Metrics) {
    if (auto st = config.Compile(); !st) {
      return errorReply(400, fmt::format("failed to compile expression for metric '{}': {}", name, st.error().Text()));
    }
  }

  // On a save the route decides: PUT /device/pump with a body naming "ignored" saves "pump".
  const std::string id = creating ? in.DeviceID : std::string(route_id);
  if (id.empty()) return errorReply(400, "deviceId is required");

  if (!reg.Opened()) return notInitialized();
  // Null is not an error for a save; the device is then created under the route's identifier.
  auto target = reg.GetDevice(id);
  if (creating && target) return errorReply(409, fmt::format("Device '{}' already exists", id));

  std::vector<DeviceRecord> stored;
  (void)reg.Node().All(&stored);  // unreadable: no stored alias to collide with
  if (!in.Alias.empty()) {
    // Looks among the devices in memory, discovered ones included. A save may use the device's own
    // identifier as its alias, so "kitchen" with alias "kitchen" passes.
    if (reg.GetDevice(in.Alias) && (creating || in.Alias != id)) {
      return errorReply(409, fmt::format("Alias '{}' is already in use as a deviceID for another record", in.Alias));
    }
    // Only stored records are compared, so aliases derived for discovered devices do not collide.
    // Skipping the device itself lets it be saved again with the alias it already has.
    for (const auto& s : stored) {
      if (s.Alias == in.Alias && s.DeviceID != id) {
        return errorReply(409, fmt::format("Alias '{}' is already in use for device '{}'", in.Alias, s.DeviceID));
      }
    }
  }
  // The reverse check, needed even when the body has no alias: if "kitchen" has the alias "k", no
  // other device may be saved as "k".
  for (const auto& s : stored) {
    if (s.Alias == id && (creating || s.DeviceID != id)) {
      return errorReply(
          409, fmt::format("A device with ID '{}' is already in use as an alias for device '{}'", id, s.DeviceID));
    }
  }

  // Read once, so that a new record gets the same createdAt and updatedAt.
  const int64_t now = reg.NowUnix();
  bool made = false;
  // Everything is set before LoadOrStore, because other threads can reach the record from then on.
  // If another request added the same identifier since the lookup, `inserted` is false: a create
  // is refused, while a save goes on with the record that won.
  if (!target) {
    // The body becomes the new record; the fields the server owns are set here, not taken from it.
    auto fresh = std::make_shared<DeviceRecord>(in);
    fresh->ID = platform::ids::NewString();
    fresh->DeviceID = id;
    fresh->CreatedAt = now;
    fresh->UpdatedAt = now;
    fresh->IsRegistered = true;
    fresh->LastSeen = 0;
    fresh->LastError.clear();
    // LastSeen is refilled from this live counter whenever the record is written out, so both have
    // to start at zero.
    fresh->StoreLastSeen(0);
    auto [rec, inserted] = reg.LoadOrStore(std::move(fresh));
    if (!inserted && creating) return errorReply(409, "device already exists");
    target = std::move(rec);
    made = inserted;
  }

  std::string answer;
  {
    // The fields and the stored copy change under one lock, so two saves of a device cannot mix
    // their values. Store and ApplyTimeout run with it held and must not lock the record again. ID
    // and CreatedAt are left alone; for a record just made, the assignments repeat the same
    // values.
    std::unique_lock lock(target->GetLock());
    target->Alias = in.Alias;
    target->Description = in.Description;
    target->IsEnabled = in.IsEnabled;
    target->Tags = in.Tags;
    target->Location = in.Location;
    target->Metrics = in.Metrics;  // compiled above; the copies share the programs
    target->Timeout = in.Timeout;
    target->UpdatedAt = now;
    target->IsRegistered = true;
    if (auto st = reg.Store(*target); !st) logStoreFailure("devicemgr.saveDevice", id, st.error());
    target->LastSeen = target->GetLastSeen();
    // Comes after IsEnabled and Timeout have their new values, as the time-out depends on them.
    reg.ApplyTimeout(*target);
    json::Writer w(&answer);
    target->WriteJSON(w);
    (void)w.Finish();
  }
  (void)reg.SerializeDevices();
  // A device that comes into being through PUT answers 200, not 201.
  return http::JSONBlob(creating && made ? 201 : 200, std::move(answer));
}

http::Response setEnabled(Registry& reg, std::string_view device_id, bool enabled) {
  if (!reg.Opened()) return notInitialized();
  auto rec = reg.GetDevice(device_id);
  if (!rec) return notFound();
  // Copied out under the lock so that it can still be used after the lock is released.
  bool registered = false;
  {
    std::unique_lock lock(rec->GetLock());
    rec->IsEnabled = enabled;
    rec->UpdatedAt = reg.NowUnix();
    rec->LastError.clear();
    reg.ApplyTimeout(*rec);
    registered = rec->IsRegistered;
    // A device that was only discovered is changed in memory and not written to the database.
    if (registered) {
      if (auto st = reg.Store(*rec); !st) logStoreFailure("devicemgr.setEnabled", rec->DeviceID, st.error());
    }
  }
  if (registered) (void)reg.SerializeDevices();
  return http::JSONBlob(200, jsonText(enabled ? "enabled" : "disabled"));
}

}  // namespace

http::Response HandleListDevices(const Registry& reg) {
  std::vector<std::shared_ptr<DeviceRecord>> all = reg.All();
  // Reads DeviceID without locking; the handlers here set it only before a record is published.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->DeviceID < b->DeviceID; });
  std::string body;
  json::Writer w(&body);
  w.BeginArray();
  for (const auto& rec : all) {
    // Records are locked one at a time, so the list is not a single snapshot: a device may change
    // while others are being written.
    std::unique_lock lock(rec->GetLock());
    rec->LastSeen = rec->GetLastSeen();
    rec->WriteJSON(w);
  }
  w.EndArray();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(body));
}

http::Response HandleGetDevice(const Registry& reg, std::string_view device_id) {
  auto rec = reg.GetDevice(device_id);
  if (!rec) return notFound();
  return http::JSONBlob(200, answerRecord(*rec));
}

http::Response HandleAddDevice(Registry& reg, std::optional<std::string_view> body) {
  return saveDevice(reg, true, {}, body);
}

http::Response HandleSaveDevice(Registry& reg, std::string_view device_id, std::optional<std::string_view> body) {
  return saveDevice(reg, false, device_id, body);
}

http::Response HandleDeleteDevice(Registry& reg, std::string_view device_id) {
  if (!reg.Opened()) return notInitialized();
  // Memory comes first: from here on lookups miss the device, and of two concurrent deletes the
  // later one gets the 404.
  auto rec = reg.Remove(device_id);
  if (!rec) return notFound();
  reg.RemoveTimeout(rec->DeviceID);
  std::string id;
  bool registered = false;
  {
    // Copies what is needed, so the record is not locked during the database call. The database
    // key is the record's ID, not its device identifier.
    std::shared_lock lock(rec->GetLock());
    registered = rec->IsRegistered;
    id = rec->ID;
  }
  if (!registered) return http::JSONBlob(200, jsonText("deleted"));
  auto st = reg.Node().Delete<DeviceRecord>(id);
  // A record that is not stored (its save had failed) is deleted all the same.
  if (!st && !st.error().Is(kvdb::ErrNotFound)) {
    rlog::Trace(7, "devicemgr", "Failed to delete device {} from DB, {}", device_id, st.error());
    return errorReply(500, "Failed to delete device from database");
  }
  (void)reg.SerializeDevices();
  return http::JSONBlob(200, jsonText("deleted"));
}

http::Response HandleEnableDevice(Registry& reg, std::string_view device_id) {
  return setEnabled(reg, device_id, true);
}
http::Response HandleDisableDevice(Registry& reg, std::string_view device_id) {
  return setEnabled(reg, device_id, false);
}

http::Response HandleListMetrics(const Registry& reg) {
  const std::string exclude[] = {std::string(kExcludeDisabled)};
  auto rows = reg.ListMetrics("", "", 0, exclude);
  if (!rows) return errorReply(500, rows.error().Text());
  // The set removes duplicates and sorts in one go: "temp" on two devices is listed once.
  std::set<std::string> names;
  for (const auto& row : *rows) {
    if (row.Metric != "DevicesRegistered") names.insert(row.Metric);
  }
  std::string body;
  json::Writer w(&body);
  w.BeginArray();
  for (const auto& name : names) w.String(name);
  w.EndArray();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(body));
}

void NodesRequest::Bind(json::Binder& b) { b.Field("Nodes", &Nodes).Field("Metrics", &Metrics).Field("Type", &Type); }

namespace {

// Changes only A to Z, whatever the locale, and leaves other bytes alone. For 'N': 78 - 65 + 97 =
// 110, which is 'n'.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

http::Response HandleListMetricsForNodes(const Registry& reg, const ReadLatestFunc& read_latest,
                                         const base::Result<NodesRequest>& request) {
  if (!request) return http::JSONBlob(500, jsonText("Error in reading request data:" + request.error().Text()));
  const NodesRequest& req = *request;
  // No exclusions are passed, so metrics of disabled devices are listed too, unlike in
  // HandleListMetrics.
  auto rows = reg.ListMetrics("", "", 0);
  if (!rows) return errorReply(500, rows.error().Text());
  const std::string want_type = lowerASCII(req.Type);

  std::set<std::string> taken;
  std::string body;
  json::Writer w(&body);
  w.BeginArray();
  for (const auto& row : *rows) {
    if (!req.Nodes.empty() && std::find(req.Nodes.begin(), req.Nodes.end(), row.Node) == req.Nodes.end()) continue;
    if (row.Metric == "DevicesRegistered") continue;
    const std::string type = lowerASCII(row.Type);
    if (!want_type.empty() && type != want_type) continue;
    // Must follow the node and type filters, or a row that is not shown would use up its name.
    // With Nodes ["b"], a's "temp" is skipped above and b's "temp" still gets listed.
    if (!taken.insert(row.Metric).second) continue;
    std::optional<LatestValue> latest;
    // Runs after the filters, so the cache is asked only for rows that are listed.
    if (read_latest) latest = read_latest(row.Path);
    w.BeginObject().MemberOmitEmpty("node", row.Node).MemberOmitEmpty("metric", row.Metric);
    if (latest && !latest->value.IsNull()) w.Member("value", latest->value);
    w.MemberOmitEmpty("type", type).EndObject();
  }
  w.EndArray();
  // The entries carry values from the cache, so the writer's result decides here whether the reply
  // is usable.
  if (auto st = w.Finish(); !st) return errorReply(500, st.error().Text());
  return http::JSONBlob(200, std::move(body));
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1, RouteDeps deps) {
  // A reference to the registry itself, so the lambdas' `&reg` outlives `deps` and this call; the
  // registry must outlive the routes. `read_latest` belongs to `deps` and is therefore moved into
  // its lambda.
  Registry& reg = deps.registry;
  v1.GET("/device/dashboard", [](http::Request&) { return HandleGetDeviceDashboard(); });
  v1.PUT("/device/dashboard", [](http::Request& req) { return HandleSaveDeviceDashboard(req.body); });
  v1.GET("/devices", [&reg](http::Request&) { return HandleListDevices(reg); });
  v1.POST("/device", [&reg](http::Request& req) { return HandleAddDevice(reg, req.body); });
  v1.PUT("/device/:deviceId",
         [&reg](http::Request& req) { return HandleSaveDevice(reg, req.Param("deviceId"), req.body); });
  v1.GET("/device/:deviceId", [&reg](http::Request& req) { return HandleGetDevice(reg, req.Param("deviceId")); });
  v1.DELETE("/device/:deviceId",
            [&reg](http::Request& req) { return HandleDeleteDevice(reg, req.Param("deviceId")); });
  v1.POST("/device/:deviceId/enable",
          [&reg](http::Request& req) { return HandleEnableDevice(reg, req.Param("deviceId")); });
  v1.POST("/device/:deviceId/disable",
          [&reg](http::Request& req) { return HandleDisableDevice(reg, req.Param("deviceId")); });
  v1.GET("/datacache/metrics", [&reg](http::Request&) { return HandleListMetrics(reg); });
  v1.POST("/datacache/get/metrics/for/nodes", [&reg, read_latest = std::move(deps.read_latest)](http::Request& req) {
    NodesRequest nodes;
    auto st = http::Bind(req, [&](json::Binder& b) { nodes.Bind(b); });
    // Turns the binder's status into a Result, so that the handler words the reply for a failed
    // binding as well.
    base::Result<NodesRequest> bound = std::move(nodes);
    if (!st) bound = base::Fail(st.error().Text());
    return HandleListMetricsForNodes(reg, read_latest, bound);
  });
}

}  // namespace vaxo::devicemgr
