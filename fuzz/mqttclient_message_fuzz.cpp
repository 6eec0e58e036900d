// MQTT client message decoding: the first line of the input is the topic, the rest the payload, decoded
// for subscriptions that take the device id from the topic, from a nested key and from nodeID, with a
// nested timestamp key read by a named format. A decoded message never keeps the configured keys in its
// data, and every failure carries one of the inspector's texts.
#include "datacollectors/mqttclient/mqttclient.h"
#include "fuzz_input.h"

namespace mqc = vaxo::datacollectors::mqttclient;
namespace msg = vaxo::msg;
using vaxo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [topic, payload] = vaxo::fuzz::SplitOnce(vaxo::fuzz::AsText(data, size), "\n");
  mqc::Config cfg;
  cfg.clientID = size % 2 ? "cid" : "";
  mqc::Subscription subs[4];
  subs[0].topic = "#";
  subs[1].deviceIDLocation = "topic";
  subs[1].deviceIDTopicIndex = static_cast<int64_t>(size % 5);
  subs[2].deviceIDKey = "meta.id";
  subs[2].timestampKey = "at.t";
  subs[2].timestampFormat = "RFC3339Zulu";
  subs[3].timestampKey = "ts";
  subs[3].timestampFormat = "UnixMilli";
  const auto received = vaxo::platform::base::Time::Now();
  for (const auto& s : subs) {
    mqc::BoundSubscription b = mqc::Bind(s, cfg);
    msg::MsgPtr m = msg::GetMsg();
    mqc::Decoded d = mqc::Decode(b, topic, payload, received, m.get());
    if (d.ok) {
      if (s.deviceIDLocation == "topic") {
        auto it = m->CtxMap.find(std::string(msg::kCtxDeviceID));
        Require(it != m->CtxMap.end() && it->second.IsString() && topic.find(it->second.AsString()) != std::string_view::npos,
                "the device id is not a level of the topic");
      }
      Require(b.deviceKey.empty() || !m->DataMap.contains(b.deviceKey), "the device key stayed in the data");
      Require(b.timestampKey.empty() || !m->DataMap.contains(b.timestampKey), "the time key stayed in the data");
      Require(m->CtxMap.contains(std::string(msg::kCtxTimestamp)), "no time set");
    } else {
      Require(d.error.starts_with("Could not read this message as JSON: ") ||
                  d.error.starts_with("Cannot read the device ID from the topic: "),
              "a failure without an inspector text");
    }
  }
  return 0;
}
