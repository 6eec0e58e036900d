// Decoding one received payload into a reading: no I/O, no logging, no locks (the fuzz target drives it).
#include <algorithm>

#include <fmt/format.h>

#include "datacollectors/dcutils/timestamps.h"
#include "datacollectors/mqttclient/mqttclient.h"
#include "platform/json/path.h"
#include "platform/text/quote.h"

namespace vaxo::datacollectors::mqttclient {

namespace {

// Nesting deeper than this is refused like any other payload that is not a JSON object.
constexpr size_t kMaxDepth = 64;

// The number of "/"-separated levels of `topic` (empty levels count) and the one at `index` (1-based).
size_t levels(std::string_view topic) { return static_cast<size_t>(std::count(topic.begin(), topic.end(), '/')) + 1; }
// For "site/dev9/telemetry" and index 2 the loop runs once and sets start to 5; the next slash is
// at 9, so the result is "dev9". The index must be within levels(topic): past the last slash, find
// gives npos and adding 1 wraps start to 0. The result points into the topic's own text.
std::string_view level(std::string_view topic, size_t index) {
  size_t start = 0;
  for (size_t i = 1; i < index; ++i) start = topic.find('/', start) + 1;
  size_t end = topic.find('/', start);
  return topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

BoundSubscription Bind(const Subscription& s, const Config& c) {
  BoundSubscription b;
  b.sub = s;
  b.deviceKey = s.deviceIDKey;
  // FlattenText joins nested names with "_", so "meta.id" has to become "meta_id" to match a
  // flattened key.
  std::replace(b.deviceKey.begin(), b.deviceKey.end(), '.', '_');
  b.timestampKey = s.timestampKey;
  std::replace(b.timestampKey.begin(), b.timestampKey.end(), '.', '_');
  b.parentName = c.name;
  b.parentBroker = fmt::format("{}:{}", c.serverAddress, c.serverPort);
  b.clientID = c.clientID;
  return b;
}

Decoded Decode(const BoundSubscription& sub, std::string_view topic, std::string_view payload,
               platform::base::Time received, msg::Msg* m) {
  Decoded d;
  platform::json::DecodeOptions opts;
  opts.max_depth = kMaxDepth;
  auto flat = platform::json::FlattenText(payload, "_", opts);
  if (!flat) {
    d.error = fmt::format(
        "Could not read this message as JSON: {}. The payload on this topic must be valid JSON. Check what the "
        "publisher is sending (see the raw payload), or switch this subscription to the matching payload type.",
        flat.error().Text());
    return d;
  }
  base::ValueMap& data = *flat;

  m->SrcID = msg::kSrcMQTT;
  m->DstID = msg::kDstDataPath;
  m->Opcode = msg::kOpData;

  const Subscription& s = sub.sub;
  if (s.deviceIDLocation == "Topic" || s.deviceIDLocation == "topic") {
    const size_t n = levels(topic);
    // The test for less than 1 comes first, so a negative index is never cast to unsigned. A topic
    // of three levels refuses 0 and 4.
    if (s.deviceIDTopicIndex < 1 || static_cast<uint64_t>(s.deviceIDTopicIndex) > n) {
      d.error = fmt::format(
          "Cannot read the device ID from the topic: the configured topic index {} is out of range for topic {}, "
          "which has {} segment(s). Set the device-ID topic index (1-based) to one of those segments.",
          s.deviceIDTopicIndex, platform::text::Quote(topic), n);
      return d;
    }
    // An empty level, as level 2 of "site//x", still counts as a device here; publishing refuses
    // it later.
    m->SetCtx(msg::kCtxDeviceID, base::Value(level(topic, static_cast<size_t>(s.deviceIDTopicIndex))));
    d.hasDevice = true;
  } else if (!sub.deviceKey.empty()) {
    // A configured key that the payload lacks leaves the device unset; there is no fallback to
    // nodeID or deviceID.
    if (auto it = data.find(sub.deviceKey); it != data.end()) {
      m->SetCtx(msg::kCtxDeviceID, it->second);
      d.hasDevice = true;
    }
  } else {
    auto it = data.find(std::string_view("nodeID"));
    // deviceID is looked up only when nodeID is absent. A nodeID that is present but null
    // therefore names no device, even beside a usable deviceID.
    if (it == data.end()) it = data.find(std::string_view("deviceID"));
    if (it != data.end() && !it->second.IsNull()) {
      // The connection's client identifier replaces the value found, but does not stand in for a
      // missing one.
      m->SetCtx(msg::kCtxDeviceID, sub.clientID.empty() ? it->second : base::Value(sub.clientID));
      d.hasDevice = true;
    }
  }
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));

  // Stays null without a configured or matching key, and the time received is then used.
  base::Value ts;
  if (!sub.timestampKey.empty()) {
    if (auto it = data.find(sub.timestampKey); it != data.end()) ts = it->second;
  }
  m->SetCtx(msg::kCtxTimestamp,
            base::Value(dcutils::ParseTimestamp(ts, s.timestampFormat, s.timestampLayout, received)));

  // Moves the values out, so it must follow every lookup above. Members named by configured keys
  // are left out of the readings, while nodeID and deviceID found by default stay in.
  for (auto& [key, value] : data) {
    if ((!sub.deviceKey.empty() && key == sub.deviceKey) || (!sub.timestampKey.empty() && key == sub.timestampKey)) {
      continue;
    }
    m->DataMap.insert_or_assign(key, std::move(value));
  }
  d.ok = true;
  return d;
}

}  // namespace vaxo::datacollectors::mqttclient
