#include "datacache/events.h"

#include <pthread.h>

#include "platform/json/codec.h"
#include "rlog/rlog.h"

namespace vaxo::datacache {

namespace {
constexpr std::string_view kTopicPrefix = "tr/v1/data/";
}  // namespace

base::Result<EventMQTTData> MakeEvent(std::string_view node, base::Time t, const base::ValueMap& data) {
  base::ValueMap body = data;
  body.insert_or_assign("nodeID", base::Value(node));
  body.insert_or_assign("timestamp", base::Value(t));
  auto payload = platform::json::Encode(base::Value(std::move(body)));
  if (!payload) return std::unexpected(payload.error());
  EventMQTTData ev;
  ev.Topic.reserve(kTopicPrefix.size() + node.size());
  ev.Topic.append(kTopicPrefix).append(node);
  ev.Payload = std::move(*payload);
  return ev;
}

Publisher::Publisher(base::Duration give_up) : giveUp_(give_up) {}

Publisher::~Publisher() { Close(); }

void Publisher::Close() {
  std::jthread sender;
  {
    std::lock_guard lock(senderMu_);
    closed_ = true;
    sender = std::move(sender_);
  }
  sender.request_stop();
  in_.Close();
  out_->Close();
  if (sender.joinable()) sender.join();
}

void Publisher::startSender() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(senderMu_);
  if (started_.load(std::memory_order_relaxed) || closed_) return;
  sender_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "cache-events");
    run(stop);
  });
  started_.store(true, std::memory_order_release);
}

void Publisher::Publish(std::string_view node, base::Time t, const base::ValueMap& data) {
  // An event that would find the pending queue full is dropped anyway: skip building it. This is what keeps
  // the cost of events near zero while nobody reads them (the queue then stays full).
  if (!Accepting()) return;
  auto ev = MakeEvent(node, t, data);
  if (!ev) {
    rlog::Trace(4, "datacache.publish", "Error marshaling payload for MQTT subscriber for node ID {}: {}", node,
                ev.error().Text());
    rlog::Error("datacache.publish", "Error publishing to MQTT subscriber for node ID {}", node);
    return;
  }
  Item item{std::make_shared<EventMQTTData>(std::move(*ev)),
            std::chrono::steady_clock::now() + giveUp_.Chrono()};
  startSender();
  pending_.fetch_add(1);
  if (!in_.TrySend(std::move(item))) pending_.fetch_sub(1);  // full or closed: given up at once
}

void Publisher::run(std::stop_token stop) {
  while (auto item = in_.Receive(stop)) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(item->deadline - std::chrono::steady_clock::now());
    // An event past its deadline is still handed over when a reader is waiting right now.
    (void)out_->SendFor(std::move(item->event), base::Duration{left.count()}, stop);
    pending_.fetch_sub(1);
  }
}

}  // namespace vaxo::datacache
