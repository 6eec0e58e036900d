// A publication's payload as a reading: the parsing half of the bridge, apart so that it can be fuzzed
// alone.
#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"
#include "platform/json/path.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::mqttbroker::bridge {

namespace {
// Counts nested objects: 64 levels are read, 65 are refused.
constexpr size_t kMaxDepth = 64;
}  // namespace

base::Result<Reading> ReadPayload(std::string_view payload, std::string_view ts_key, std::string_view client_id,
                                  base::Time now) {
  auto flat = platform::json::FlattenText(payload, ".", {.max_depth = kMaxDepth});
  if (!flat) return std::unexpected(flat.error());
  Reading r;
  r.data = std::move(*flat);
  r.time = now;
  // Gives a pointer into r.data, or null when the key is missing or its value is null. An empty
  // string still counts as present. The pointers are used up before the erase further down.
  auto present = [&](const char* key) -> const base::Value* {
    auto it = r.data.find(key);
    return it == r.data.end() || it->second.IsNull() ? nullptr : &it->second;
  };
  if (const auto* v = present("deviceID")) {
    r.deviceID = *v;
  } else if (const auto* n = present("nodeID")) {
    r.deviceID = *n;
  } else {
    r.deviceID = base::Value(std::string(client_id));
  }
  if (!ts_key.empty()) {
    if (auto it = r.data.find(std::string(ts_key)); it != r.data.end()) {
      if (const std::string* text = it->second.IfString()) {
        if (auto t = platform::timefmt::ParseTwoOffsets(*text)) r.time = t->UTC();
      }
      // Erased whether or not it gave a time. This comes after the device id was copied, so a
      // ts_key of "deviceID" would still leave the id set. An object under the key was flattened
      // to longer names and is not found here.
      r.data.erase(it);
    }
  }
  return r;
}

}  // namespace vaxo::datacollectors::mqttbroker::bridge
