// The MQTT broker's topic stores, in memory: the subscription tree (topic filter -> subscribers with their
// granted QoS; who receives a publication) and the retained tree (topic -> its retained PUBLISH; what a
// new subscription is sent).
//
// Topics are split at every "/": an empty level is a level of its own ("/a" has the levels "" and "a",
// "a/" the levels "a" and ""), matched only by an empty level, "+" or "#". In filters "+" and "#" must be
// whole levels and "#" the last one. A topic name that holds "+" or "#" is refused by Subscribers and
// Retain: such a publication reaches nobody and is never retained. "#" matches every topic, "$SYS/..."
// included, and "a/#" matches "a" too.
//
// Subscribers are opaque values compared by identity (the object they point to).
//
// The broker reaches a store through a Manager made from a provider registered under the broker's id.
//
// Thread safety: every operation may be called from any thread; the subscription tree and the retained
// tree each have a reader-writer lock held for the whole walk.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/mqtt/mqtt.h"

namespace vaxo::datacollectors::mqttbroker::topics {

namespace base = platform::base;

using Subscriber = std::shared_ptr<void>;
using PacketPtr = std::shared_ptr<const platform::mqtt::Packet>;

// The levels of a topic filter (wildcard rules checked) or, with `is_name`, of a topic name (no wildcard
// allowed).
base::Result<std::vector<std::string_view>> SplitLevels(std::string_view topic, bool is_name);

class TopicsProvider {
 public:
  virtual ~TopicsProvider() = default;
  virtual base::Status Close() = 0;
  // A non-empty payload becomes the topic's retained message; an empty one removes it ("No topic found"
  // when the topic has no node).
  virtual base::Status Retain(const PacketPtr& msg) = 0;
  // Appends the retained messages matching `filter`.
  virtual base::Status Retained(std::string_view filter, std::vector<PacketPtr>& out) = 0;
  // Adds the subscriber, or replaces its QoS when it is already there. Returns the granted QoS.
  virtual base::Result<uint8_t> Subscribe(std::string_view filter, uint8_t qos, const Subscriber& sub) = 0;
  // Empties both lists and fills them with the subscriptions matching the topic name and their granted
  // QoS; a subscriber under two matching filters is listed twice.
  virtual base::Status Subscribers(std::string_view topic, std::vector<Subscriber>& subs,
                                   std::vector<uint8_t>& qoss) = 0;
  // Removes one subscriber of the filter (or all of them when `sub` is null); empty nodes are pruned.
  virtual base::Status Unsubscribe(std::string_view filter, const Subscriber& sub) = 0;
};

// Both trees in memory.
std::shared_ptr<TopicsProvider> NewMemTopics();

class Manager {
 public:
  explicit Manager(std::shared_ptr<TopicsProvider> p) : p_(std::move(p)) {}
  base::Status Close() { return p_->Close(); }
  base::Status Retain(const PacketPtr& msg) { return p_->Retain(msg); }
  base::Status Retained(std::string_view filter, std::vector<PacketPtr>& out) { return p_->Retained(filter, out); }
  base::Result<uint8_t> Subscribe(std::string_view filter, uint8_t qos, const Subscriber& sub) {
    return p_->Subscribe(filter, qos, sub);
  }
  base::Status Subscribers(std::string_view topic, std::vector<Subscriber>& subs, std::vector<uint8_t>& qoss) {
    return p_->Subscribers(topic, subs, qoss);
  }
  base::Status Unsubscribe(std::string_view filter, const Subscriber& sub) { return p_->Unsubscribe(filter, sub); }

 private:
  std::shared_ptr<TopicsProvider> p_;
};

// The registry of providers by name. Register keeps an existing entry; Unregister drops one (a stopped
// broker's store).
void Register(const std::string& name, std::shared_ptr<TopicsProvider> p);
void Unregister(const std::string& name);
// "session: unknown provider \"<name>\"" for a name not registered.
base::Result<Manager> NewManager(const std::string& name);

}  // namespace vaxo::datacollectors::mqttbroker::topics
