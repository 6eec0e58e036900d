// A client's outbound queue, its writer and its close.
#include <chrono>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "rlog/rlog.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {
// A writer keeps a buffer up to this size between writes; a larger one, grown by a backlog, goes.
constexpr size_t kKeptBuffer = 64 * 1024;
// The log tag of a disconnection for falling behind, tied to an error statistic of its own.
constexpr std::string_view kFellBehindTag = "mqttbroker.fellBehind";
}  // namespace

template <typename Encode>
void Client::Queue(Out kind, Encode&& encode) {
  if (status.load() == kDisconnected) return;
  bool ring = false;
  bool behind = false;
  bool warn = false;
  {
    std::lock_guard l(mu);
    if (status.load() == kDisconnected) return;
    // Nobody waits for room. A QoS 0 publication that finds the queue full is dropped for this client
    // alone. A QoS 1 or 2 one may not go missing while the client stays connected: the client, which has
    // fallen behind past its queue, is closed instead. The client's own acknowledgements get twice the
    // room; a client that lets even those pile up reads nothing and is closed. A packet larger than the
    // queue goes into an empty one.
    const size_t limit = kind == Out::kControl ? 2 * broker->tun.out_bytes : broker->tun.out_bytes;
    const size_t before = out.size();
    encode(out);
    if (before > 0 && out.size() > limit) {
      out.resize(before);
      if (kind == Out::kQos0) {
        broker->dropped.fetch_add(1, std::memory_order_relaxed);
        warn = !stalled;
        stalled = true;
      } else {
        behind = true;
      }
    } else if (writer_waiting) {
      writer_waiting = false;
      ring = true;
    }
  }
  if (warn) {
    rlog::Warning("mqttbroker.send", "MQTT client {} does not read fast enough: messages to it are dropped",
                  info.clientID);
  }
  if (behind) {
    if (Close()) {  // counted once, by the call that closes it
      broker->fell_behind.fetch_add(1, std::memory_order_relaxed);
      // Counted among the error statistics (GET /v1/rlog/westore/diagstats), from the first one on, which
      // is logged.
      stats::RegisterStat(kFellBehindTag, "ErrMQTTSubscriberFellBehind", "MQTTSubscribersFellBehind",
                          "MQTT clients disconnected because they fell behind past their outbound queue");
      rlog::Warning(kFellBehindTag, "MQTT client {} fell behind past its queue: disconnected", info.clientID);
    }
    return;
  }
  if (ring) {
    (void)broker->Post([self = shared_from_this()] {
      if (self->wake) self->wake->cancel();
    });
  }
}

void Client::Send(std::string_view bytes, Out kind) {
  if (bytes.empty()) return;
  Queue(kind, [&](std::string& out) { out.append(bytes); });
}

void Client::SendPacket(const Packet& p) {
  Queue(Out::kControl, [&](std::string& out) { platform::mqtt::EncodeTo(p, out); });
}

void Client::SendPublish(const Packet& p, uint8_t qos, bool retain) {
  Queue(Out::kQos12, [&](std::string& out) {
    if (++last_id == 0) last_id = 1;
    platform::mqtt::EncodePublishTo(p.topic, p.payload, qos, retain, false, last_id, out);
  });
}

base::Ack Client::AckWhenWritten(Packet p) {
  uint64_t seq = 0;
  {
    std::lock_guard l(acks_mu);
    seq = acks_first + acks.size();
    acks.push_back(pendingAck{std::move(p), false});
  }
  return base::Ack::Start([weak = weak_from_this(), seq](bool ok) {
    ClientPtr c = weak.lock();
    if (!c) return;
    if (!ok) {
      // Not written: no acknowledgement. The client is closed (on the I/O thread, not in the thread that
      // lost the reading) and sends the publication again when it reconnects.
      (void)c->broker->Post([c] { c->Close(); });
      return;
    }
    // Sent under the lock, so that two threads that each free a run never send them out of order.
    std::lock_guard l(c->acks_mu);
    if (seq < c->acks_first) return;
    c->acks[seq - c->acks_first].ready = true;
    while (!c->acks.empty() && c->acks.front().ready) {
      c->SendPacket(c->acks.front().packet);
      c->acks.pop_front();
      ++c->acks_first;
    }
  });
}

asio::awaitable<void> Client::WriterLoop([[maybe_unused]] std::shared_ptr<Client> self) {
  std::string batch;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (status.load() == kDisconnected) co_return;
      // Everything queued goes in one write: the writer keeps pace with the readers of the I/O thread,
      // whatever they brought in meanwhile.
      if (out.empty()) {
        writer_waiting = true;
      } else {
        batch.swap(out);
      }
    }
    if (batch.empty()) {
      wake->expires_at(asio::steady_timer::time_point::max());
      ErrorCode ec;
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    ErrorCode ec;
    co_await conn->Write(batch, ec);
    if (ec) {
      // The read fails next and closes the client through the lost-connection path.
      conn->Close();
      co_return;
    }
    if (batch.capacity() > kKeptBuffer) {
      std::string().swap(batch);
    } else {
      batch.clear();
    }
  }
}

bool Client::Close() {
  int s = status.load();
  do {
    if (s == kDisconnected) return false;
  } while (!status.compare_exchange_weak(s, kDisconnected));
  auto self = shared_from_this();
  broker->BridgeEvent(*this, "disconnect");
  (void)broker->Post([self] {
    if (self->conn) self->conn->Close();
    if (self->wake) self->wake->cancel();
  });
  broker->RemoveClient(self);

  std::map<std::string, SubPtr> subs;
  std::shared_ptr<const Packet> will;
  {
    std::lock_guard l(mu);
    subs = subMap;
    will = info.will;
    std::string().swap(out);
  }
  for (const auto& [filter, sub] : subs) (void)broker->topicsMgr->Unsubscribe(sub->topic, sub);
  broker->OnlineOfflineNotification(info.clientID, false);
  if (session && session->CleanSession()) {
    // Only this client's own session: a newer connection under the same id may have made its own.
    auto cur = broker->sessionMgr->Get(key);
    if (cur && *cur == session) broker->sessionMgr->Del(key);
  }
  if (will) broker->PublishMessage(*will);
  return true;
}

}  // namespace vaxo::datacollectors::mqttbroker
