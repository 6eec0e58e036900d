// WebSocket and secure WebSocket: an HTTP server of its own per listener (on the broker's runtime)
// whose every path is a WebSocket handshake; the binary frames of a connection carry one MQTT byte
// stream, read by HandleConnection through the Conn adapter below.
#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace http = platform::http;

namespace {

// Bytes received and not yet read by the broker; a peer that sends faster than the broker takes them
// in past this bound is disconnected.
constexpr size_t kMaxPending = 8u << 20;
// Largest WebSocket message accepted (a whole MQTT packet may travel in one).
constexpr size_t kMaxMessage = 8u << 20;

// Bytes cross from the HTTP server's thread to the I/O thread through `in_`: Feed appends,
// ReadSome copies out. A reader that finds nothing sets `waiting_` and sleeps on `wake_`; Feed or
// Gone takes the flag and rings.
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Broker::Impl& b, std::shared_ptr<http::WebSocket> ws, std::string local)
      : b_(b), ws_(std::move(ws)), remote_(ws_->RemoteAddr()), local_(std::move(local)), wake_(b.io()) {}

  // From the HTTP server's thread.
  void Feed(std::string_view data) {
    bool ring = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      // Only unread bytes count. With 5 MiB in `in_`, 1 MiB of it read, a further 4 MiB makes
      // exactly 8 MiB and is kept; one byte more closes the connection and that data is dropped.
      if (in_.size() - off_ + data.size() > kMaxPending) {
        closed_ = true;
        ws_->Close();
      } else {
        // The buffer is rewound only when all of it has been read, so `off_` never points past
        // unread bytes.
        if (off_ > 0 && off_ == in_.size()) {
          in_.clear();
          off_ = 0;
        }
        in_.append(data);
      }
      // Taking the flag under the lock gives one ring per sleep. The overflow branch rings too, so
      // that a sleeping reader learns of the close.
      ring = std::exchange(waiting_, false);
    }
    if (ring) Ring();
  }
  void Gone() {
    bool ring = false;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      ring = std::exchange(waiting_, false);
    }
    if (ring) Ring();
  }

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer buf, ErrorCode& ec) override {
    // The coroutine's frame holds the object, which must outlive the suspension below.
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (off_ < in_.size()) {
          // A small buffer takes a part and leaves the rest: 700 bytes read into 512 give 512 now
          // and 188 on the next call.
          size_t n = std::min(buf.size(), in_.size() - off_);
          std::memcpy(buf.data(), in_.data() + off_, n);
          off_ += n;
          ec = {};
          co_return n;
        }
        // Tested after the buffer, so bytes that came before the close are still delivered ahead
        // of the end of stream.
        if (closed_) {
          ec = asio::error::eof;
          co_return 0;
        }
        waiting_ = true;
      }
      // The wait never expires by itself. No ring is lost between unlocking and waiting: the
      // cancel is posted to this same I/O thread, so it runs only once the coroutine has
      // suspended.
      wake_.expires_at(asio::steady_timer::time_point::max());
      ErrorCode ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  asio::awaitable<void> Write(std::string_view bytes, ErrorCode& ec) override {
    // `ec` is set on failure only, so callers must pass a clear one.
    if (!ws_->Send(std::string(bytes), true)) ec = asio::error::broken_pipe;
    co_return;
  }
  void Close() override {
    ws_->Close();
    // Wakes a waiting read at once, without relying on the socket's close callback.
    Gone();
  }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

 private:
  // Refused once the broker has stopped: its reader is gone by then.
  void Ring() {
    (void)b_.Post([self = shared_from_this()] { self->wake_.cancel(); });
  }

  Broker::Impl& b_;
  const std::shared_ptr<http::WebSocket> ws_;
  const std::string remote_;
  const std::string local_;
  asio::steady_timer wake_;  // I/O thread: the reader's doorbell
  std::mutex mu_;
  std::string in_;
  // Start of the unread part of `in_`; never beyond its size.
  size_t off_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace

class WsListener {
 public:
  std::unique_ptr<http::Server> server;
};

void StartWebsocketListening(Broker::Impl& b, bool tls) {
  if (b.stopped.load()) return;
  const std::string& configured = tls ? b.config.WsTlsHost : b.config.WsHost;
  const std::string& port = tls ? b.config.WsTlsPort : b.config.WsPort;
  std::string host = configured == "Any" || configured.empty() ? "0.0.0.0" : configured;
  // An IPv6 host such as ::1 with port 8083 becomes [::1]:8083, which serves only the error text
  // below.
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto fail = [](const char* line, const std::string& why) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
    rlog::Error("mqttbroker.StartWebsocketListening", "{}: {}", line, why);
  };
  const char* listen_failed =
      tls ? "Error in starting mqtt secure websocket listener" : "Error in starting mqtt websocket listener";
  if (host.find(':') != std::string::npos) return fail(listen_failed, "listen tcp4 " + addr + ": not an IPv4 address");
  if (tls && !b.tlsConfig) return fail(listen_failed, "no TLS configuration");

  http::ServerOptions o;
  o.address = addr;
  o.runtime = b.runtime;
  if (tls) {
    o.cert_file = b.tlsConfig->cert_path;
    o.key_file = b.tlsConfig->key_path;
    o.client_ca_file = b.tlsConfig->ca_path;
    o.verify_client = b.tlsConfig->verify;
    o.device_tls = true;
  }
  Broker::Impl* broker = &b;
  auto handler = [broker](http::Request& req) {
    // Reported as the local address; MakeClient later cuts it at the first colon.
    std::string local = req.Header("Host").empty() ? std::string() : std::string(req.Header("Host"));
    return http::UpgradeWebSocket(
        req, {.echo_subprotocol = true, .max_message_bytes = kMaxMessage, .max_queued_bytes = 2 * kMaxPending},
        [broker, local](std::shared_ptr<http::WebSocket> ws) {
          auto conn = std::make_shared<WsConn>(*broker, std::move(ws), local);
          // The reader may run before the callbacks are returned; it then finds no bytes and
          // sleeps until the first Feed.
          if (broker->stopped.load() || !broker->Spawn(HandleConnection(*broker, conn))) conn->Close();
          return http::WebSocketCallbacks{.on_message = [conn](std::string_view data, bool) { conn->Feed(data); },
                                          .on_close = [conn] { conn->Gone(); }};
        });
  };
  auto server = http::Server::Listen(std::move(o), handler);
  if (!server) {
    const std::string why = server.error().Text();
    if (tls && why.starts_with("tls:")) {
      rlog::Trace(7, "StartWebsocketListening", "ListenAndServe: {}", why);
      return fail("Error in starting MQTT secure websocket listener", why);
    }
    return fail(listen_failed, why);
  }
  (tls ? b.wss_port : b.ws_port) = (*server)->Port();
  if (tls) {
    rlog::Trace(7, "mqtt.StartWebsocketListening", "Starting mqtt/wss broker on address {}", (*server)->LocalAddress());
  } else {
    rlog::Trace(7, "mqtt.StartWebsocketListening", "starting mqtt/ws broker on address {}", (*server)->LocalAddress());
  }
  auto l = std::make_shared<WsListener>();
  l->server = std::move(*server);
  // Filled only once the server listens, so an empty slot means not running to
  // CloseWebsocketListener.
  b.ws[tls ? 1 : 0] = std::move(l);
}

bool CloseWebsocketListener(Broker::Impl& b, bool tls) {
  auto& l = b.ws[tls ? 1 : 0];
  if (!l) return false;
  (void)l->server->Stop(base::Duration::Seconds(1));
  // The outcome of Stop is ignored: the slot and the port are cleared either way, and a second
  // call returns false.
  l.reset();
  (tls ? b.wss_port : b.ws_port) = 0;
  rlog::Trace(7, "mqtt.StartWebsocketListening", "Server closed, {}", "http: Server closed");
  return true;
}

}  // namespace vaxo::datacollectors::mqttbroker
