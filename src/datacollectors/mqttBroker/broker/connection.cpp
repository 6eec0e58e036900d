// One accepted connection, whatever its stream: the CONNECT exchange, registration and the read loop.
// Written once against Conn; no stream kind is instantiated here.
#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {

using Deadline = asio::steady_timer;

constexpr size_t kMaxConnect = 10 + 5 * (2 + 65535);

// The host part of "host:port" (the text before the first ':').
std::string HostOf(const std::string& addr) { return addr.substr(0, addr.find(':')); }

// (Re)arms the read deadline: when it passes, the connection is closed and the waiting read fails.
void Arm(Broker::Impl& b, Deadline& t, const std::shared_ptr<Conn>& conn, std::chrono::milliseconds d) {
  t.expires_after(d);
  t.async_wait([held = b.active.Enter(), weak = std::weak_ptr<Conn>(conn)](ErrorCode ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Close();
  });
}

// The next whole packet: nullopt when the stream ends or is not MQTT.
asio::awaitable<std::optional<Packet>> ReadPacket(Conn& conn, platform::mqtt::Decoder& dec, std::vector<char>& buf) {
  for (;;) {
    auto r = dec.Next();
    if (!r) co_return std::nullopt;
    if (*r) co_return std::move(**r);
    ErrorCode ec;
    size_t n = co_await conn.ReadSome(asio::buffer(buf), ec);
    if (ec) co_return std::nullopt;
    dec.Feed(std::string_view(buf.data(), n));
  }
}

asio::awaitable<void> Refuse(Conn& conn, uint8_t code) {
  ErrorCode ec;
  const std::string bytes = platform::mqtt::Encode(Packet{.type = Type::Connack, .return_code = code});
  co_await conn.Write(bytes, ec);
  conn.Close();
}

// Hands messages (all of one client) to the client's worker, waiting (without blocking the I/O thread)
// while its queue is full, which holds back further reads from this connection. Empties `ms`.
asio::awaitable<void> Submit(Broker::Impl& b, std::vector<Message>& ms) {
  size_t done = b.TrySubmitWork(ms, 0);
  if (done < ms.size()) {
    asio::steady_timer retry(b.io());
    while (done < ms.size() && !b.stopped.load()) {
      retry.expires_after(std::chrono::milliseconds(1));
      ErrorCode ec;
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      done += b.TrySubmitWork(ms, done);
    }
  }
  ms.clear();
}

ClientPtr MakeClient(Broker::Impl& b, const std::shared_ptr<Conn>& conn, const Packet& cp) {
  auto c = std::make_shared<Client>();
  c->broker = &b;
  c->conn = conn;
  c->info.clientID = cp.client_id;
  c->info.username = cp.username;
  c->info.password = cp.password;
  c->info.keepalive = cp.keepalive;
  if (cp.WillFlag()) {
    c->info.will = std::make_shared<const Packet>(Packet{.type = Type::Publish,
                                                         .dup = cp.dup,
                                                         .qos = cp.WillQoS(),
                                                         .retain = cp.WillRetain(),
                                                         .topic = cp.will_topic,
                                                         .payload = cp.will_message});
  }
  // init
  c->status = Client::kConnected;
  c->info.localIP = HostOf(conn->LocalAddress());
  c->info.remoteIP = HostOf(conn->RemoteAddress());
  c->wake = std::make_unique<asio::steady_timer>(b.io());
  return c;
}

asio::awaitable<void> ReadLoop(Broker::Impl& b, const ClientPtr& c, platform::mqtt::Decoder& dec,
                               std::vector<char>& buf, Deadline& deadline) {
  const std::shared_ptr<Conn> conn = c->conn;
  const auto limit = std::chrono::milliseconds(int64_t{c->info.keepalive} * 1500);
  std::vector<Message> ms;  // the packets of one read, handed on together
  for (;;) {
    if (c->status.load() == Client::kDisconnected) break;
    bool bad = false;
    for (;;) {
      auto r = dec.Next();
      if (!r) {
        rlog::Trace(7, "mqttbroker.readLoop", "read packet error: {} {}", r.error().Text(), c->info.clientID);
        bad = true;
        break;
      }
      if (!*r) break;
      ms.push_back(Message{c, std::move(**r)});
    }
    if (!ms.empty()) co_await Submit(b, ms);
    if (bad) break;
    if (c->info.keepalive != 0) Arm(b, deadline, conn, limit);
    ErrorCode ec;
    size_t n = co_await conn->ReadSome(asio::buffer(buf), ec);
    if (ec) break;
    dec.Feed(std::string_view(buf.data(), n));
  }
  deadline.cancel();
  ms.push_back(Message{c, std::nullopt, true});
  co_await Submit(b, ms);
}

}  // namespace

TrackedConn::TrackedConn(Broker::Impl& b, const std::shared_ptr<Conn>& conn) : b_(b), conn_(conn.get()) {
  ok_ = !b.conns_closed;
  if (ok_ && !b.conns.contains(conn_)) {  // the TLS handshake may have counted it already
    host_ = HostOf(conn->RemoteAddress());
    size_t& n = b.per_address[host_];
    if (n >= b.tun.max_per_address) {
      ok_ = false;
      auto now = std::chrono::steady_clock::now();
      if (now - b.refused_logged >= std::chrono::minutes(1)) {
        b.refused_logged = now;
        rlog::Warning("mqttbroker.accept", "MQTT connections from {} refused: {} are open already", host_, n);
      }
    } else {
      ++n;
      added_ = b.conns.insert(conn_).second;
      b.conns_peak = std::max(b.conns_peak, b.conns.size());
      b.AwaitConnect(conn_);
    }
  }
  if (!ok_) conn->Close();
}

TrackedConn::~TrackedConn() {
  if (!added_) return;
  b_.ConnectCame(conn_);
  b_.conns.erase(conn_);
  auto it = b_.per_address.find(host_);
  if (it != b_.per_address.end() && --it->second == 0) b_.per_address.erase(it);
  // A flood of connections left its pages in the allocator's arenas: once most of them are gone, they
  // are given back to the system rather than kept as the process's size for good.
  constexpr size_t kTrimAfter = 1024;
  if (b_.conns_peak >= kTrimAfter && b_.conns.size() <= b_.conns_peak / 8) {
    b_.conns_peak = b_.conns.size();
    ::malloc_trim(0);
  }
}

void Broker::Impl::AwaitConnect(Conn* c) {
  if (awaiting_seq.contains(c)) return;
  const uint64_t seq = awaiting_next++;
  awaiting.emplace(seq, c);
  awaiting_seq.emplace(c, seq);
  if (awaiting.size() <= tun.max_awaiting_connect) return;
  auto oldest = awaiting.begin();
  Conn* gone = oldest->second;
  awaiting_seq.erase(gone);
  awaiting.erase(oldest);
  auto now = std::chrono::steady_clock::now();
  if (now - awaiting_logged >= std::chrono::minutes(1)) {
    awaiting_logged = now;
    rlog::Warning("mqttbroker.accept", "{} MQTT connections wait for their CONNECT: closing the one that waited longest",
                  awaiting.size() + 1);
  }
  gone->Close();
}

void Broker::Impl::ConnectCame(Conn* c) {
  auto it = awaiting_seq.find(c);
  if (it == awaiting_seq.end()) return;
  awaiting.erase(it->second);
  awaiting_seq.erase(it);
}

asio::awaitable<void> HandleConnection(Broker::Impl& b, std::shared_ptr<Conn> conn) {
  TrackedConn tracked(b, conn);  // the TLS handshake may have tracked it already
  if (!tracked.ok()) co_return;
  // Until its CONNECT has come a connection holds little: a small read buffer, and no packet larger
  // than the largest CONNECT (five strings of at most 65535 bytes and the fixed fields).
  platform::mqtt::Decoder dec(kMaxConnect);
  std::vector<char> buf(512);
  Deadline deadline(b.io());
  Arm(b, deadline, conn, std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::nanoseconds(b.tun.connect_timeout.ns)));
  auto first = co_await ReadPacket(*conn, dec, buf);
  deadline.cancel();
  b.ConnectCame(conn.get());
  if (!first || first->type != Type::Connect) {
    conn->Close();
    co_return;
  }
  Packet& cp = *first;
  // An id-less client is named after its address. With a clean session it is served under a key of
  // its own (GetSession), so that several stock clients of one host do not knock each other off; with
  // a persistent session the address is its identity, and a second one of that host takes it over.
  const bool own = cp.client_id.empty() && cp.CleanSession();
  if (cp.client_id.empty()) cp.client_id = HostOf(conn->RemoteAddress());
  if (uint8_t code = platform::mqtt::ValidateConnect(cp); code != platform::mqtt::kAccepted) {
    // A CONNECT that breaks the protocol (reserved flag, unknown protocol name) gets no CONNACK: the
    // standard has no return code for it.
    if (code == platform::mqtt::kInvalid) {
      conn->Close();
    } else {
      co_await Refuse(*conn, code);
    }
    co_return;
  }
  if (Login login = Authenticate(b, HostOf(conn->RemoteAddress()), cp); login.code != platform::mqtt::kAccepted) {
    if (login.hold > base::Duration{} && !b.conns_closed) {
      // Held on a timer Stop cancels; the connection still counts among its address's meanwhile.
      asio::steady_timer hold(b.io());
      hold.expires_after(std::chrono::nanoseconds(login.hold.ns));
      b.holds.insert(&hold);
      ErrorCode ec;
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      b.holds.erase(&hold);
      if (b.conns_closed) {
        conn->Close();
        co_return;
      }
    }
    co_await Refuse(*conn, login.code);
    co_return;
  }
  ClientPtr c = MakeClient(b, conn, cp);
  c->own = own;
  Packet connack{.type = Type::Connack};
  if (!b.GetSession(*c, cp, connack)) {
    c->status = Client::kDisconnected;
    co_await Refuse(*conn, platform::mqtt::kNotAuthorized);
    co_return;
  }
  ErrorCode ec;
  const std::string ack = platform::mqtt::Encode(connack);
  co_await conn->Write(ack, ec);
  if (ec || b.stopped.load()) {
    c->status = Client::kDisconnected;
    conn->Close();
    co_return;
  }

  // Takeover: the older client goes (its will, its offline notice) before this one registers.
  ClientPtr old;
  if (!c->own) {
    std::lock_guard l(b.clients_mu);
    if (auto it = b.clients.find(c->key); it != b.clients.end()) old = it->second;
  }
  if (old) old->Close();
  bool stopping = false;
  {
    // Stop sets `stopped` before it takes its list of clients under this lock: a client either is in
    // that list or sees `stopped` here.
    std::lock_guard l(b.clients_mu);
    stopping = b.stopped.load();
    if (!stopping) (c->own ? b.owned : b.clients)[c->key] = c;
  }
  if (stopping) {
    c->status = Client::kDisconnected;
    conn->Close();
    co_return;
  }
  b.OnlineOfflineNotification(cp.client_id, true);
  b.BridgeEvent(*c, "connect");
  if (connack.session_present) Resubscribe(c);

  dec.SetLimit(platform::mqtt::kMaxRemaining);
  buf.resize(16 * 1024);
  (void)b.Spawn(c->WriterLoop(c));  // admitted: this coroutine holds a count
  co_await ReadLoop(b, c, dec, buf, deadline);
}

}  // namespace vaxo::datacollectors::mqttbroker
