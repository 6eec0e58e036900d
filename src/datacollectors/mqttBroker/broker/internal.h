// The broker's insides, shared by its source files. Internal: never include it from a public header (it
// is what keeps Asio out of them).
//
// Stream kinds: the protocol code (connection.cpp, client.cpp) talks to a connection only through Conn,
// so it is compiled once. A stream kind is one small file: an adapter that implements Conn over its
// stream and a listener that accepts such streams and hands each to HandleConnection (conn_tcp.cpp).
//
// Threads: the I/O thread of the runtime the broker runs on (start-up's shared one, else one of its own)
// runs every coroutine and every Conn call; the worker pool runs the packet handling. That thread is
// shared with the web server and the other listeners: nothing of the broker may block it.
// Stop: every coroutine, posted handler and timer handler of the broker holds a count (Live) from the
// moment it is queued until it is gone; Stop closes what they wait on and returns once the count is
// none, after which no further one is admitted.
// A client's `mu` guards its subscriptions, its will and its outbound queue; it is never held while the
// topic tree, the session store or another client's lock is taken.
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace boost::asio::ssl {
class context;
}

namespace vaxo::platform::http {
class Runtime;
}

#include "datacollectors/mqttBroker/broker/broker.h"
#include "datacollectors/mqttBroker/broker/lib/sessions/sessions.h"
#include "datacollectors/mqttBroker/broker/lib/topics/topics.h"
#include "datacollectors/mqttBroker/plugins/auth/auth.h"
#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"
#include "platform/chan/chan.h"
#include "platform/chan/pool.h"
#include "platform/chan/task.h"
#include "platform/mqtt/mqtt.h"
#include "platform/throttle/throttle.h"

namespace vaxo::datacollectors::mqttbroker {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using platform::mqtt::Packet;
using platform::mqtt::Type;

inline constexpr std::string_view kPresencePrefix = "$SYS/broker/connection/clients/";

// A connection's byte stream. Every call runs on the broker's I/O thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what has arrived (at least one byte); ec on failure or close.
  virtual asio::awaitable<size_t> ReadSome(asio::mutable_buffer buf, ErrorCode& ec) = 0;
  // Writes all of `bytes`.
  virtual asio::awaitable<void> Write(std::string_view bytes, ErrorCode& ec) = 0;
  // Closes the stream: a waiting read fails. Idempotent.
  virtual void Close() = 0;
  // The peer's and our own address as "host:port" ("" when there is none).
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
};

struct Client;
class WsListener;  // conn_ws.cpp

// What of the broker is queued or running on the I/O context. Once Stop has seen it at none it is
// closed and admits nothing further.
class Live {
 public:
  // Holds one count until destroyed (an empty one when closed). Move only.
  class Token {
   public:
    Token() = default;
    explicit Token(Live* l) : l_(l) {}
    Token(Token&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        Release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~Token() { Release(); }
    explicit operator bool() const { return l_ != nullptr; }

   private:
    void Release() {
      if (l_) std::exchange(l_, nullptr)->Leave();
    }
    Live* l_ = nullptr;
  };

  // A count, or an empty token once closed. Work that already holds a count is always admitted.
  Token Enter();
  // Waits up to `limit` for the count to reach none, then admits nothing further; false (and still
  // open) on time-out.
  bool CloseWhenIdle(std::chrono::milliseconds limit);
  size_t Count();

 private:
  void Leave();
  std::mutex mu_;
  std::condition_variable idle_;
  size_t n_ = 0;
  bool closed_ = false;
};

// The TLS server configuration NewTLSConfig builds.
struct TLSConfig {
  std::shared_ptr<asio::ssl::context> ctx;
  // The files it was built from, for the secure WebSocket listener.
  std::string cert_path;
  std::string key_path;
  std::string ca_path;
  bool verify = false;
};

// One accepted topic filter of a SUBSCRIBE.
struct Subscription {
  std::weak_ptr<Client> client;
  std::string topic;  // without the "$share/<group>/" prefix
  uint8_t qos = 0;
  bool share = false;
  std::string group;
};
using SubPtr = std::shared_ptr<Subscription>;

struct Info {
  std::string clientID;
  std::string username;
  std::string password;
  uint16_t keepalive = 0;
  std::shared_ptr<const Packet> will;  // guarded by Client::mu
  std::string localIP;
  std::string remoteIP;
};

// One connection that passed its CONNECT.
struct Client : std::enable_shared_from_this<Client> {
  enum Status : int { kNew = 0, kConnected = 1, kDisconnected = 2 };

  Broker::Impl* broker = nullptr;
  std::shared_ptr<Conn> conn;  // I/O thread only
  Info info;
  // What the client is registered, stored and served under: its client identifier, except for a
  // connection that sent none and asked for a clean session. That one is named after its address for
  // what users see (info.clientID: the device of its readings, its presence notices), but registered
  // under a generated key of its own (`own`), so that id-less clients of one host never take each other
  // over.
  std::string key;
  bool own = false;
  std::atomic<int> status{kNew};
  sessions::SessionPtr session;  // set before the client is registered

  std::mutex mu;
  std::map<std::string, SubPtr> subMap;  // by the filter as sent
  // The outbound queue: packets encoded one after another, taken whole by the writer, so that queuing
  // a packet allocates nothing once the buffer has grown to the client's pace.
  std::string out;
  bool writer_waiting = false;  // the writer sleeps on `wake`
  bool stalled = false;         // a publication to it has been dropped (warned once)
  uint16_t last_id = 0;         // of the QoS 1 and 2 publications sent to it
  std::unique_ptr<asio::steady_timer> wake;  // I/O thread: the writer's doorbell

  // The acknowledgements (PUBACK, PUBREC) of the client's publications, in the order the publications
  // came; each goes out once it and every one before it may (AckWhenWritten). Guarded by acks_mu, taken
  // before `mu` when both are.
  struct pendingAck {
    Packet packet;
    bool ready = false;
  };
  std::mutex acks_mu;
  std::deque<pendingAck> acks;
  uint64_t acks_first = 0;  // the number of acks.front() among all the client's acknowledgements

  // The acknowledgement `p` (PUBACK or PUBREC) of a publication, sent once the returned Ack's parts are
  // all done (the readings handed on with parts of it are written) and the acknowledgements of the
  // publications before it are sent. When a part fails the client is closed instead, so that it
  // publishes again what was not written. Any thread.
  base::Ack AckWhenWritten(Packet p);

  // Worker only.
  std::set<uint16_t> qos2_in;  // QoS 2 publications received, awaiting PUBREL
  std::vector<topics::Subscriber> subs;
  std::vector<uint8_t> qoss;
  std::vector<topics::PacketPtr> rmsgs;

  // What a queued packet is, which decides what a full queue does with it.
  enum class Out {
    kQos0,     // a QoS 0 publication: dropped for this client and counted (Dropped)
    kQos12,    // a QoS 1 or 2 publication: the client, which fell behind, is closed and counted (FellBehind)
    kControl,  // the client's own acknowledgements and answers: twice the room, then closed
  };
  // Queues a packet for the writer; never waits. The queue holds Tunables out_bytes (twice that for
  // kControl). Nothing is queued for a closed client. Any thread.
  void Send(std::string_view bytes, Out kind);
  void SendPacket(const Packet& p);  // kControl
  // Queues a publication at QoS 1 or 2 with a fresh packet identifier of this client's (never 0), taken
  // in queue order.
  void SendPublish(const Packet& p, uint8_t qos, bool retain);
  // Under `mu`, `encode` appends one packet to `out`; a full queue takes it back (Send).
  template <typename Encode>
  void Queue(Out kind, Encode&& encode);
  // Ends the connection and everything hanging on it; runs once: true for the call that ran it.
  bool Close();
  // The writer coroutine, one per client (client.cpp). `self` is this client: the coroutine's frame holds
  // it from its creation, as the client may lose every other owner before the coroutine first runs.
  asio::awaitable<void> WriterLoop(std::shared_ptr<Client> self);
};
using ClientPtr = std::shared_ptr<Client>;

// A unit of work for a client's worker: a packet, or the loss of the connection.
// Held by value: the read loop makes messages on the I/O thread and the worker drops them, so a message
// of its own on the heap would have every worker free into the I/O thread's allocator arena at once.
struct Message {
  ClientPtr client;
  std::optional<Packet> packet;
  bool lost = false;
};

// A worker slot: the messages of the clients whose identifiers hash to it, in arrival order. A pool job
// serves the slot while it holds messages, so one thread at a time handles them.
struct Worker {
  explicit Worker(size_t cap) : cap(cap) {}
  const size_t cap;
  std::mutex mu;  // guards the fields below
  std::vector<Message> q;
  // The worker's batch: swapped with `q`, so the two buffers go back and forth between the readers and
  // the worker and keep their room. Only the job serving the slot touches it.
  std::vector<Message> batch;
  bool scheduled = false;  // a job for the slot is queued on the pool or running
  bool closed = false;     // Stop: no further message
  std::condition_variable idle;  // `scheduled` went false
};

struct Broker::Impl {
  std::string id;
  Config config;
  Tunables tun;
  std::shared_ptr<datacache::EventQueue> live;  // the data pump's queue, kept for it

  // The runtime whose I/O context runs the broker; let go at Stop, so that its threads can end.
  std::shared_ptr<platform::http::Runtime> runtime;
  asio::io_context* ctx = nullptr;  // runtime's
  asio::io_context& io() { return *ctx; }
  Live active;  // what of the broker is on the I/O context
  // Stop found work still running past its wait: the state is left to it rather than freed.
  bool stuck = false;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<platform::chan::WorkerPool> pool;  // the threads serving the slots, "mqtt-worker-N"

  std::mutex clients_mu;
  std::map<std::string, ClientPtr> clients;  // by client identifier
  std::map<std::string, ClientPtr> owned;    // id-less clean-session clients, by their generated key

  std::optional<topics::Manager> topicsMgr;
  std::optional<sessions::Manager> sessionMgr;
  std::unique_ptr<auth::Auth> auth;
  // Failed logins per client address and user name (connect_auth.cpp).
  platform::throttle::FailureThrottle connectFailures{
      platform::chan::SystemClock(),
      {.free = 5, .first = base::Duration::Seconds(1), .longest = base::Duration::Seconds(60)}};
  std::unique_ptr<bridge::BridgeMQ> bridgeMQ;
  platform::chan::Task pump;  // "mqtt-pump", the data pump: the live-data queue to the subscribers

  std::mutex mu;  // around the subscriber look-up of PublishMessage

  std::shared_ptr<TLSConfig> tlsConfig;  // built when a TLS listener is enabled
  // The TCP ([0]) and TLS ([1]) listeners, and their accept loops' back-off timers; I/O thread.
  std::optional<asio::ip::tcp::acceptor> acceptors[2];
  std::optional<asio::steady_timer> accept_pause[2];
  // The connections being served, clients or not yet (CONNECT wait, TLS handshake); I/O thread. Once
  // Stop has closed them, `conns_closed` turns every new one away.
  std::set<Conn*> conns;
  bool conns_closed = false;
  std::map<std::string, size_t> per_address;  // open connections by client host; I/O thread
  // The connections still waiting for their CONNECT (TLS handshake included), oldest first, at most
  // Tunables::max_awaiting_connect; I/O thread.
  std::map<uint64_t, Conn*> awaiting;
  std::map<Conn*, uint64_t> awaiting_seq;
  uint64_t awaiting_next = 0;
  size_t conns_peak = 0;  // the most connections open since the allocator last gave memory back
  // Refusals being held back (connect_auth.cpp), cancelled by Stop; I/O thread.
  std::set<asio::steady_timer*> holds;
  std::chrono::steady_clock::time_point refused_logged{};  // I/O thread
  std::chrono::steady_clock::time_point awaiting_logged{};  // I/O thread
  std::atomic<int> tcp_port{0};
  std::atomic<int> tls_port{0};
  // The WebSocket ([0]) and secure WebSocket ([1]) listeners (conn_ws.cpp).
  std::shared_ptr<WsListener> ws[2];
  std::atomic<int> ws_port{0};
  std::atomic<int> wss_port{0};
  std::atomic<uint64_t> dropped{0};      // QoS 0 publications a full queue dropped
  std::atomic<uint64_t> fell_behind{0};  // clients closed as a QoS 1 or 2 publication found their queue full
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  std::mutex rng_mu;
  std::mt19937_64 rng;

  // Runs a coroutine on the I/O context, counted in `active`; false (and not run) once Stop has closed it.
  bool Spawn(asio::awaitable<void> a);
  // Runs `f` on the I/O thread, counted in `active`; false (and not run) once Stop has closed it.
  template <typename F>
  bool Post(F&& f) {
    Live::Token t = active.Enter();
    if (!t) return false;
    asio::post(*ctx, [t = std::move(t), f = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
      (*f)();
      f.reset();  // what it holds goes before the count does
    });
    return true;
  }
  // Moves the messages of ms[from...] (all of one client) onto the worker owning the client id, as many
  // as its queue takes; returns how many (0 when it is full or closed). When it takes them all `ms` may
  // come back empty.
  size_t TrySubmitWork(std::vector<Message>& ms, size_t from);
  // The worker's step for one message (process.cpp).
  void ProcessMessage(Message& m);
  // A pool job: handles the slot's messages until it is empty, or until other slots wait for a thread.
  void ServeWorker(Worker& w);

  // The broker's own publishing (wills, presence): every matching subscription, each share group once;
  // nothing retained.
  void PublishMessage(const Packet& p);
  // The data pump: publishes each live-data event at QoS 1 until `stop`.
  void ProcessDataEvent(std::stop_token stop);
  // Hands a client event to the bridge; a failure is dropped (the client is not told).
  void Publish(const bridge::Elements& e);
  // A bridge event of `action` for the client, stamped now.
  void BridgeEvent(const Client& c, std::string action, std::string topic = {}, std::string payload = {},
                   base::Ack* ack = nullptr);
  void OnlineOfflineNotification(const std::string& client_id, bool online);
  bool CheckTopicAuth(const std::string& action, const std::string& client_id, const std::string& username,
                      const std::string& ip, const std::string& topic);
  void RemoveClient(const ClientPtr& c);
  // The client's session (and, for an id-less clean-session client, its key).
  base::Status GetSession(Client& c, Packet& connect, Packet& connack);
  // Delivers a publication to the matches gathered in `subs`/`qoss`: the plain ones each, one member of
  // each share group.
  void Deliver(const Packet& p, const std::vector<topics::Subscriber>& subs, const std::vector<uint8_t>& qoss);
  size_t RandomBelow(size_t n);

  // Counts `c` among the connections waiting for their CONNECT; when that makes more than the bound, the
  // oldest of them is closed. I/O thread.
  void AwaitConnect(Conn* c);
  // `c` no longer waits for its CONNECT (it came, or the connection ended). I/O thread.
  void ConnectCame(Conn* c);
};

// Writes one publication to a subscription's client at min(publication QoS, granted QoS), with a fresh
// packet id for QoS 1 and 2. `shared0` caches the QoS 0 encoding across subscribers.
void PublishTo(const Subscription& sub, uint8_t granted, const Packet& p, bool retain, std::string& shared0);

// "$share/<group>/<filter>": the group and the filter proper; nullopt when the text does not have that form.
std::optional<std::pair<std::string, std::string>> ParseShare(std::string_view filter);

// The whole life of one accepted connection: CONNECT exchange, registration, read loop (connection.cpp).
asio::awaitable<void> HandleConnection(Broker::Impl& b, std::shared_ptr<Conn> conn);
// The outcome of the auth step: kAccepted, or the CONNACK code to refuse with after holding it `hold`.
struct Login {
  uint8_t code = 0;
  base::Duration hold;
};
// The auth step of a CONNECT from `host` (connect_auth.cpp).
Login Authenticate(Broker::Impl& b, const std::string& host, const Packet& cp);
// What the login penalty is kept under: the client's address and the user name it offers, or its client
// identifier when it offers none.
std::string LoginKey(const std::string& host, const Packet& cp);

// Counts a connection among those Stop closes, and among its address's, for as long as it lives (one
// coroutine's frame); ok() is false, and the connection closed, once Stop has closed them or when its
// address already holds Tunables::max_per_address connections. I/O thread.
class TrackedConn {
 public:
  TrackedConn(Broker::Impl& b, const std::shared_ptr<Conn>& conn);
  ~TrackedConn();
  TrackedConn(const TrackedConn&) = delete;
  TrackedConn& operator=(const TrackedConn&) = delete;
  bool ok() const { return ok_; }

 private:
  Broker::Impl& b_;
  Conn* conn_;
  std::string host_;
  bool added_ = false;
  bool ok_ = false;
};

// The TCP or TLS listener (conn_tcp.cpp): resolves and binds on the caller's thread (a name lookup never
// holds the I/O thread), then starts the accept loop; or prints and logs the failure.
void StartClientListening(Broker::Impl& b, bool tls);
// Closes it and its back-off timer; true when it was open. On the I/O thread.
bool CloseClientListener(Broker::Impl& b, bool tls);

// A TLS connection (conn_tls.cpp): the handshake within the connect time-out, then HandleConnection.
asio::awaitable<void> ServeTls(Broker::Impl& b, asio::ip::tcp::socket s);

// The WebSocket or secure WebSocket listener (conn_ws.cpp), or its printed and logged failure. Any thread.
void StartWebsocketListening(Broker::Impl& b, bool tls);
// Stops it; true when it was running. Not on the I/O thread.
bool CloseWebsocketListener(Broker::Impl& b, bool tls);

// Re-subscribes the filters recorded in a taken-up session (process.cpp).
void Resubscribe(const ClientPtr& c);

}  // namespace vaxo::datacollectors::mqttbroker
