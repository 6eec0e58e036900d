// The broker's bridge into the data path: what MQTT clients publish becomes device readings.
//
// The broker hands every connect, publish, subscribe, unsubscribe and disconnect of its clients to the
// bridge as an Elements event; only publications lead anywhere. A publication's payload must be a JSON
// object: it is flattened with "." (array items by index from 0, empty objects and arrays leave nothing,
// nesting deeper than 64 is refused), numbers read as float64. The device is the payload's "deviceID",
// else its "nodeID", else the client identifier. The value under the broker's `timeStampKey`, when it
// is a date and time with a numeric offset ("2024-05-01T12:00:00+0200" or "...+02:00"), dates the
// reading; anything else under that key (a "Z" time, a number) gives the reception time, and the key
// itself never becomes a metric. The message (SrcID 16, DstID 10) goes through the normaliser onto the
// output queue the bridge is made with (the broker collector's: the transform engine's input queue).
// While the data inspector is on, each publication is captured with its outcome.
//
// Thread safety: Publish may run on any number of threads at once (one per broker worker); it waits
// while the output queue is full.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datacollectors/processor/processor.h"
#include "msg/msg.h"
#include "platform/base/ack.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"

namespace vaxo::datacollectors::mqttbroker::bridge {

namespace base = platform::base;
using MsgChan = platform::chan::Chan<msg::MsgPtr>;

// One broker event.
struct Elements {
  std::string ClientID;
  std::string Username;
  std::string Topic;    // publication topic, or subscribe/unsubscribe filter; empty otherwise
  std::string Payload;  // publication payload as received; empty otherwise
  int64_t Timestamp = 0;  // Unix seconds when the event was made
  int32_t Size = 0;
  std::string Action;  // "connect", "publish", "subscribe", "unsubscribe", "disconnect"
  std::string TSKey;   // the payload key carrying a reading's time
  // A publication's acknowledgement, when the publisher waits for one: the reading's message carries a
  // part of it, finished once the reading is written (or known not to be stored).
  base::Ack* Ack = nullptr;
};

class BridgeMQ {
 public:
  virtual ~BridgeMQ() = default;
  virtual base::Status Publish(const Elements& e) = 0;
};

// The bridge into this server's data path.
class Vaxo final : public BridgeMQ {
 public:
  // Readings go to `out` (null drops them).
  explicit Vaxo(std::shared_ptr<processor::Publisher> out) : out_(std::move(out)) {}

  // Errors: "Invalid data provided" (payload not a JSON object), "error action: <action>". A message the
  // normaliser refuses is dropped (traced, captured) without an error.
  base::Status Publish(const Elements& e) override;

 private:
  const std::shared_ptr<processor::Publisher> out_;
};

std::unique_ptr<BridgeMQ> NewBridgeMQ(std::shared_ptr<processor::Publisher> out);

// A publication's payload as a reading, before it becomes a message.
struct Reading {
  base::ValueMap data;   // flattened payload without the timestamp key
  base::Value deviceID;  // as the payload has it (text, number, Boolean), or the client identifier
  base::Time time;       // UTC
};
// Reads `payload`; `now` is the reception time. Errors: the JSON decoder's or flattener's text.
base::Result<Reading> ReadPayload(std::string_view payload, std::string_view ts_key, std::string_view client_id,
                                  base::Time now);

}  // namespace vaxo::datacollectors::mqttbroker::bridge
