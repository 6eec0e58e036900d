// Construction, start and stop of a broker; its worker pool; its own publishing and the CONNECT-time
// checks.
#include <sys/random.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <future>
#include <algorithm>

#include <fmt/format.h>
#include <xxhash.h>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "datacollectors/mqttBroker/plugins/auth/vaxoAuth/vaxoauth.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {

constexpr int64_t kMaxWorkers = 16;  // thousands of threads would exhaust a 32-bit board
// How long Stop waits for the broker's coroutines and handlers once it has closed what they wait on.
constexpr auto kStopWait = std::chrono::seconds(10);

Config Defaults() {
  Config c;
  c.Worker = 4096;
  c.Host = "0.0.0.0";
  c.Port = "1883";
  return c;
}

}  // namespace

std::string GenUniqueId() {
  std::array<uint8_t, 16> b{};
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Broker::Broker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Broker::~Broker() {
  (void)Stop();
  // Work that outlived Stop's wait still uses the state: it is left to it (Stop logged it).
  if (impl_->stuck) (void)impl_.release();
}

Live::Token Live::Enter() {
  std::lock_guard l(mu_);
  if (closed_) return Token();
  ++n_;
  return Token(this);
}

void Live::Leave() {
  std::lock_guard l(mu_);  // notified under the lock: Stop frees this once it sees none
  if (--n_ == 0) idle_.notify_all();
}

bool Live::CloseWhenIdle(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  if (!idle_.wait_for(l, limit, [&] { return n_ == 0; })) return false;
  closed_ = true;
  return true;
}

size_t Live::Count() {
  std::lock_guard l(mu_);
  return n_;
}

bool Broker::Impl::Spawn(asio::awaitable<void> a) {
  Live::Token t = active.Enter();
  if (!t) return false;
  // Asio destroys the coroutine's frame before it calls the completion handler, which holds the count.
  asio::co_spawn(*ctx, std::move(a), [t = std::move(t)](std::exception_ptr) {});
  return true;
}

sessions::Manager& Broker::SessionManager() { return *impl_->sessionMgr; }
const std::string& Broker::ID() const { return impl_->id; }
int Broker::TcpPort() const { return impl_->tcp_port.load(); }
int Broker::TlsPort() const { return impl_->tls_port.load(); }
int Broker::WsPort() const { return impl_->ws_port.load(); }
int Broker::WssPort() const { return impl_->wss_port.load(); }
uint64_t Broker::Dropped() const { return impl_->dropped.load(); }
uint64_t Broker::FellBehind() const { return impl_->fell_behind.load(); }

base::Result<std::shared_ptr<Broker>> NewBroker(const std::optional<Config>& config,
                                               std::shared_ptr<datacache::EventQueue> live,
                                               std::shared_ptr<processor::Publisher> readings, Tunables tunables,
                                               std::shared_ptr<platform::http::Runtime> runtime) {
  auto impl = std::make_unique<Broker::Impl>();
  Broker::Impl& b = *impl;
  b.config = config ? *config : Defaults();
  b.tun = tunables;
  b.live = std::move(live);
  b.id = GenUniqueId();
  b.rng.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));

  topics::Register(b.id, topics::NewMemTopics());
  auto tm = topics::NewManager(b.id);
  if (!tm) return std::unexpected(tm.error());
  b.topicsMgr.emplace(std::move(*tm));
  sessions::Register(b.id, sessions::NewMemProvider());
  auto sm = sessions::NewManager(b.id);
  if (!sm) {
    topics::Unregister(b.id);
    return std::unexpected(sm.error());
  }
  b.sessionMgr.emplace(std::move(*sm));
  if (b.config.IsTls || b.config.IsWSTls) {
    TLSInfo& t = b.config.TlsInfo;
    ChooseCertFiles(t);
    auto tls = NewTLSConfig(t.Verify, t.CaFile, t.CertFile, t.KeyFile, t.CertDir);
    if (!tls) {
      topics::Unregister(b.id);
      sessions::Unregister(b.id);
      return std::unexpected(tls.error());
    }
    b.tlsConfig = std::move(*tls);
  }
  b.auth = std::make_unique<auth::VaxoAuth>(b.config.Username, b.config.Password);
  b.bridgeMQ = bridge::NewBridgeMQ(std::move(readings));

  int64_t n = std::clamp<int64_t>(b.config.Worker, 1, kMaxWorkers);
  for (int64_t i = 0; i < n; ++i) b.workers.push_back(std::make_unique<Worker>(b.tun.worker_queue));
  // A thread per slot at most, started as messages arrive and ended once idle. A slot has at most one
  // job queued, so the slots bound the queue. Plug-ins may run scripts: the deep stack.
  b.pool = std::make_unique<platform::chan::WorkerPool>(platform::chan::WorkerPool::Options{
      .name = "mqtt-worker",
      .threads = static_cast<int>(n),
      .max_queued = static_cast<size_t>(n),
      .stack_bytes = platform::chan::kDeepStack,
      .lazy = true,
      .idle_exit = std::chrono::seconds(30)});
  b.runtime = std::move(runtime);
  // Standalone (tests, tools): a runtime of its own; its handler workers start only if a WebSocket
  // listener needs them.
  if (!b.runtime) b.runtime = platform::http::Runtime::Create({.io_threads = 1, .worker_threads = 1});
  b.ctx = &b.runtime->Context();
  if (b.live) {
    b.pump = platform::chan::Task::Start("mqtt-pump", [&b](std::stop_token stop) { b.ProcessDataEvent(stop); });
  }
  return std::shared_ptr<Broker>(new Broker(std::move(impl)));
}

void Broker::Start() {
  Impl& b = *impl_;
  if (b.stopped.load() || b.started.exchange(true)) return;
  if (b.config.IsHost) StartClientListening(b, false);
  if (b.config.IsWS) StartWebsocketListening(b, false);
  if (b.config.IsWSTls) StartWebsocketListening(b, true);
  if (b.config.IsTls) StartClientListening(b, true);
}

base::Status Broker::Stop() {
  Impl& b = *impl_;
  if (b.stopped.exchange(true)) return base::Ok();
  // A connection registering as a client from here on sees `stopped` (under clients_mu) and goes.
  std::vector<ClientPtr> snapshot;
  {
    std::lock_guard l(b.clients_mu);
    for (const auto& [_, c] : b.clients) snapshot.push_back(c);
    for (const auto& [_, c] : b.owned) snapshot.push_back(c);
  }
  for (const auto& c : snapshot) c->Close();
  snapshot.clear();

  std::promise<std::pair<bool, bool>> closed;
  if (b.Post([&b, &closed] { closed.set_value({CloseClientListener(b, false), CloseClientListener(b, true)}); })) {
    auto [tcp, tls] = closed.get_future().get();
    if (tcp) rlog::Trace(7, "mqttbroker.Stop", "Closed tcp listener successfully");
    if (tls) rlog::Trace(7, "mqttbroker.Stop", "Closed secure tcp listener successfully");
  }
  if (CloseWebsocketListener(b, false)) rlog::Trace(7, "mqttbroker.Stop", "Closed websocket listener successfully");
  if (CloseWebsocketListener(b, true)) {
    rlog::Trace(7, "mqttbroker.Stop", "Closed secure websocket listener successfully");
  }

  // The data pump ends; an event it is delivering is finished first.
  b.pump = platform::chan::Task{};  // requests the stop and waits

  // The slots take no further message; what they hold is still handled.
  for (auto& w : b.workers) {
    std::lock_guard l(w->mu);
    w->closed = true;
  }
  for (auto& w : b.workers) {
    std::unique_lock l(w->mu);
    w->idle.wait(l, [&] { return !w->scheduled; });
  }
  b.pool->Close();
  b.pool->Join();
  // Every connection left, clients or not yet, is closed: each coroutine's read, write or handshake
  // fails and it ends. Then no coroutine or handler of the broker is left on the shared context.
  (void)b.Post([&b] {
    b.conns_closed = true;
    for (Conn* c : b.conns) c->Close();
    for (asio::steady_timer* t : b.holds) t->cancel();
  });
  if (!b.active.CloseWhenIdle(kStopWait)) {
    b.stuck = true;
    rlog::Error("mqttbroker.Stop", "{} coroutines or handlers of the broker still run {} s after its stop; its state is "
                "left to them", b.active.Count(), std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count());
    return base::Ok();
  }
  {
    std::lock_guard l(b.clients_mu);
    b.clients.clear();
    b.owned.clear();
  }
  topics::Unregister(b.id);
  sessions::Unregister(b.id);
  // Nothing uses them any more; they go before the context they were made on may.
  for (int i = 0; i < 2; ++i) {
    b.acceptors[i].reset();
    b.accept_pause[i].reset();
  }
  b.runtime.reset();  // the broker no longer keeps the shared runtime's threads alive
  return base::Ok();
}

size_t Broker::Impl::TrySubmitWork(std::vector<Message>& ms, size_t from) {
  if (from >= ms.size()) return 0;
  // One client's messages: one slot, taken under one lock.
  const std::string& id = ms[from].client->key;
  uint64_t h = XXH64(id.data(), id.size(), 0);
  Worker& w = *workers[h % workers.size()];
  size_t n = 0;
  {
    std::lock_guard l(w.mu);
    if (w.closed) return 0;
    if (from == 0 && w.q.empty() && ms.size() <= w.cap) {
      // The worker has taken everything before: the whole batch goes over as it is, no message moved.
      n = ms.size();
      w.q.swap(ms);  // `ms` comes back empty, with the room the worker's last batch had
    } else {
      while (from + n < ms.size() && w.q.size() < w.cap) w.q.push_back(std::move(ms[from + n++]));
    }
    if (n == 0 || w.scheduled) return n;
    w.scheduled = true;
  }
  // Stop closes the pool only once every slot is idle, so the pool takes this job.
  if (!pool->TrySubmit([this, &w] { ServeWorker(w); })) {
    std::lock_guard l(w.mu);
    w.q.clear();
    w.scheduled = false;
    w.idle.notify_all();
  }
  return n;
}

void Broker::Impl::ServeWorker(Worker& w) {
  std::vector<Message>& batch = w.batch;
  for (;;) {
    {
      // Everything the slot holds, at once: the readers and this worker meet on the lock once a batch.
      std::lock_guard l(w.mu);
      if (w.q.empty()) {
        w.scheduled = false;
        w.idle.notify_all();
        return;
      }
      batch.swap(w.q);
    }
    for (Message& m : batch) ProcessMessage(m);
    batch.clear();  // the clients go before the next wait
    // Other slots wait for a thread: this one goes behind them.
    if (pool->Queued() > 0 && pool->TrySubmit([this, &w] { ServeWorker(w); })) return;
  }
}

size_t Broker::Impl::RandomBelow(size_t n) {
  std::lock_guard l(rng_mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

void Broker::Impl::PublishMessage(const Packet& p) {
  std::vector<topics::Subscriber> subs;
  std::vector<uint8_t> qoss;
  {
    std::lock_guard l(mu);
    if (!topicsMgr->Subscribers(p.topic, subs, qoss)) return;
  }
  Deliver(p, subs, qoss);
}

void Broker::Impl::ProcessDataEvent(std::stop_token stop) {
  for (;;) {
    auto ev = live->Receive(stop);
    if (!ev) return;  // stopped, or the data cache closed its queue
    if (!*ev) continue;
    Packet p{.type = Type::Publish, .qos = 1, .topic = std::move((*ev)->Topic), .payload = std::move((*ev)->Payload)};
    PublishMessage(p);
  }
}

void Broker::Impl::Publish(const bridge::Elements& e) {
  if (!bridgeMQ) return;
  // A failure goes to the broker's diagnostics, which are discarded: the client is not told.
  (void)bridgeMQ->Publish(e);
}

void Broker::Impl::BridgeEvent(const Client& c, std::string action, std::string topic, std::string payload,
                               base::Ack* ack) {
  Publish(bridge::Elements{.ClientID = c.info.clientID,
                           .Username = c.info.username,
                           .Topic = std::move(topic),
                           .Payload = std::move(payload),
                           .Timestamp = base::Time::Now().UnixSec(),
                           .Action = std::move(action),
                           .TSKey = config.TSKey,
                           .Ack = ack});
}

void Broker::Impl::OnlineOfflineNotification(const std::string& client_id, bool online) {
  Packet p{.type = Type::Publish, .topic = std::string(kPresencePrefix) + client_id};
  platform::json::Writer w(&p.payload);
  w.BeginObject()
      .Member("clientID", client_id)
      .Member("online", online)
      .Member("timestamp", platform::timefmt::Format(base::Time::Now().UTC(), platform::timefmt::kRFC3339))
      .EndObject();
  if (!w.Finish()) return;
  PublishMessage(p);
}

bool Broker::Impl::CheckTopicAuth(const std::string& action, const std::string& client_id,
                                  const std::string& username, const std::string& ip, const std::string& topic) {
  if (!auth) return true;
  if (topic.starts_with(kPresencePrefix)) return true;
  if (action == "1" && topic.starts_with("$share/")) {
    auto s = ParseShare(topic);
    if (!s) return false;
    return auth->CheckACL(action, client_id, username, ip, s->second);
  }
  return auth->CheckACL(action, client_id, username, ip, topic);
}

void Broker::Impl::RemoveClient(const ClientPtr& c) {
  std::lock_guard l(clients_mu);
  auto& m = c->own ? owned : clients;
  auto it = m.find(c->key);
  if (it != m.end() && it->second == c) m.erase(it);
}

base::Status Broker::Impl::GetSession(Client& c, Packet& connect, Packet& connack) {
  const std::string& id = connect.client_id;
  if (c.own) {
    // A session of its own under a generated key: the address's stored session is not touched.
    auto s = sessionMgr->New("");
    if (!s) return std::unexpected(s.error());
    c.session = *s;
    c.key = (*s)->Key();
    if (c.key.empty()) return base::Fail("no session key");
    connack.session_present = false;
    return (*s)->Init(connect);
  }
  c.key = id;
  if (connect.CleanSession()) {
    if (sessionMgr->Get(id)) sessionMgr->Del(id);
  } else if (auto s = sessionMgr->Get(id)) {
    connack.session_present = true;
    if (auto st = (*s)->Update(connect); !st) return st;
    c.session = *s;
    return base::Ok();
  }
  auto s = sessionMgr->New(id);
  if (!s) return std::unexpected(s.error());
  c.session = *s;
  connack.session_present = false;
  return (*s)->Init(connect);
}

}  // namespace vaxo::datacollectors::mqttbroker
