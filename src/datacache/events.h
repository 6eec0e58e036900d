// Live-data events: every message the cache takes in whole, and every single value written through the
// metric interface, offered to the built-in MQTT broker as a topic and a JSON body.
//
// Delivery: the writer builds the event in its own thread and hands it to one sender thread through a
// bounded queue (kPendingCapacity events; when it is full the event is dropped at once, so a writer never
// waits for the broker). The sender offers each event on the unbuffered live-data queue until the event's
// deadline, one second after it was published; an event nobody takes by then is dropped silently. One
// thread therefore serves every event, however many are waiting, instead of one waiting thread per event.
// Events may reach the broker in any order relative to the cache writes.
//
// Thread safety: Publish may be called from any thread at once. The live-data queue may be read from any
// thread; its events belong to the reader once taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"

namespace vaxo::datacache {

namespace base = platform::base;

struct EventMQTTData {
  std::string Topic;    // "tr/v1/data/<node>"
  std::string Payload;  // the JSON body
};

using EventQueue = platform::chan::Chan<std::shared_ptr<EventMQTTData>>;

// The topic and body of the event for `data` written to `node` at `t`: the data entries, "nodeID" and
// "timestamp" (RFC 3339 with up to nine fraction digits) in one compact JSON object with sorted keys.
// Fails when a value has no JSON form (a float that is not finite, a year outside 0-9999).
base::Result<EventMQTTData> MakeEvent(std::string_view node, base::Time t, const base::ValueMap& data);

class Publisher {
 public:
  static constexpr size_t kPendingCapacity = 1024;

  // `give_up`: how long an event waits for a reader (one second in the server; tests shorten it).
  explicit Publisher(base::Duration give_up = base::Duration::Seconds(1));
  // Stops the sender; events still pending are dropped.
  ~Publisher();
  // Stops the sender and closes both queues: later events are dropped at once, and a reader of the
  // live-data queue sees it closed. A second call does nothing.
  void Close();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The unbuffered queue the broker reads; closed when the Publisher goes, so a reader holding it then
  // sees it closed.
  std::shared_ptr<EventQueue> Queue() const { return out_; }

  // Builds the event and queues it for the sender. An event that cannot be encoded is logged (tag
  // "datacache.publish") and not sent; one that finds the pending queue full is dropped.
  void Publish(std::string_view node, base::Time t, const base::ValueMap& data);
  // False when an event published now would be dropped at once (pending queue full, or closed), so the
  // caller may skip gathering its data.
  bool Accepting() const {
    return pending_.load(std::memory_order_relaxed) <= static_cast<int64_t>(kPendingCapacity) && !in_.Closed();
  }

  // Events waiting for the sender or for a reader, for tests.
  int64_t Pending() const { return pending_.load(); }

 private:
  struct Item {
    std::shared_ptr<EventMQTTData> event;
    std::chrono::steady_clock::time_point deadline;
  };
  void run(std::stop_token stop);
  // Starts the sender with the first event, so that a server nothing arrives at keeps no thread for it.
  void startSender();

  const base::Duration giveUp_;
  std::shared_ptr<EventQueue> out_ = std::make_shared<EventQueue>(0);
  platform::chan::Chan<Item> in_{kPendingCapacity};
  std::atomic<int64_t> pending_{0};
  std::atomic<bool> started_{false};
  std::mutex senderMu_;  // guards sender_ and closed_
  bool closed_ = false;
  std::jthread sender_;
};

}  // namespace vaxo::datacache
