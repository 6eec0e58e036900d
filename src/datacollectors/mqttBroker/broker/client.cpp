// A client's outbound queue, its writer and its close.
#include <chrono>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {
constexpr size_t kBatch = 256 * 1024;  // bytes gathered into one write
}

void Client::Send(Bytes bytes, bool control) {
  if (!bytes || status.load() == kDisconnected) return;
  bool ring = false;
  bool overrun = false;
  bool warn = false;
  {
    std::lock_guard l(mu);
    if (status.load() == kDisconnected) return;
    const Tunables& t = broker->tun;
    // A publication finds the queue full: it is dropped for this client alone, and nobody waits. The
    // client's own acknowledgements get twice the room; a client that lets even those pile up reads
    // nothing and is disconnected.
    const size_t n = control ? 2 * t.out_packets : t.out_packets;
    const size_t limit = control ? 2 * t.out_bytes : t.out_bytes;
    if (out.size() >= n || (!out.empty() && out_bytes + bytes->size() > limit)) {
      if (control) {
        overrun = true;
      } else {
        broker->dropped.fetch_add(1, std::memory_order_relaxed);
        warn = !stalled;
        stalled = true;
      }
    } else {
      out_bytes += bytes->size();
      out.push_back(std::move(bytes));
      if (writer_waiting) {
        writer_waiting = false;
        ring = true;
      }
    }
  }
  if (warn) {
    rlog::Warning("mqttbroker.send", "MQTT client {} does not read fast enough: messages to it are dropped",
                  info.clientID);
  }
  if (overrun) {
    rlog::Warning("mqttbroker.send", "MQTT client {} reads nothing: disconnected", info.clientID);
    Close();
    return;
  }
  if (ring) {
    (void)broker->Post([self = shared_from_this()] {
      if (self->wake) self->wake->cancel();
    });
  }
}

void Client::SendPacket(const Packet& p) {
  Send(std::make_shared<const std::string>(platform::mqtt::Encode(p)), true);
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

uint16_t Client::NextID() {
  std::lock_guard l(mu);
  if (++last_id == 0) last_id = 1;
  return last_id;
}

asio::awaitable<void> Client::WriterLoop([[maybe_unused]] std::shared_ptr<Client> self) {
  std::string batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard l(mu);
      if (status.load() == kDisconnected) co_return;
      while (!out.empty() && batch.size() < kBatch) {
        batch.append(*out.front());
        out_bytes -= out.front()->size();
        out.pop_front();
      }
      if (batch.empty()) writer_waiting = true;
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
  }
}

void Client::Close() {
  int s = status.load();
  do {
    if (s == kDisconnected) return;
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
    out.clear();
    out_bytes = 0;
  }
  for (const auto& [filter, sub] : subs) (void)broker->topicsMgr->Unsubscribe(sub->topic, sub);
  broker->OnlineOfflineNotification(info.clientID, false);
  if (session && session->CleanSession()) {
    // Only this client's own session: a newer connection under the same id may have made its own.
    auto cur = broker->sessionMgr->Get(key);
    if (cur && *cur == session) broker->sessionMgr->Del(key);
  }
  if (will) broker->PublishMessage(*will);
}

}  // namespace vaxo::datacollectors::mqttbroker
