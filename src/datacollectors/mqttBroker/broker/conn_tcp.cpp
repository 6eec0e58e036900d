// Plain TCP: the Conn adapter over a socket; the TCP and TLS listeners with their accept loop.
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "platform/base/descriptors.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace {

using asio::ip::tcp;

// Accepts the broker's connections, plain and TLS, and carries the bytes of the plain ones.
// StartClientListening resolves and binds the address on the calling thread, then posts the
// acceptor to the I/O thread, where AcceptLoop takes it over. Each accepted socket gets a
// coroutine of its own: HandleConnection over a TcpConn, or ServeTls, which does the handshake
// first. Index 0 of the broker's acceptors and pause timers is plain TCP and index 1 is TLS.
// CloseClientListener ends the loop by cancelling its pause and closing its acceptor.
std::string Text(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// Both addresses are read once at construction, because a closed socket can no longer report them;
// one that cannot be read stays empty.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)) {
    ErrorCode ec;
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = Text(r);
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = Text(l);
    // Small packets such as acknowledgements go out at once instead of waiting to be merged with
    // later data.
    sock_.set_option(tcp::no_delay(true), ec);
  }
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer buf, ErrorCode& ec) override {
    co_return co_await sock_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }
  // Completes when all the bytes are written or an error is in ec. The bytes are not copied, so
  // the caller keeps them unchanged until then, as WriterLoop does with its batch.
  asio::awaitable<void> Write(std::string_view bytes, ErrorCode& ec) override {
    co_await asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // Closing makes a pending read or write complete with an error, which is how the coroutines
  // waiting on them get to end. Errors are ignored, since the peer may already be gone.
  void Close() override {
    ErrorCode ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

 private:
  tcp::socket sock_;
  std::string remote_;
  std::string local_;
};

// Shortages of descriptors or memory: an immediate retry would most likely fail again, so
// AcceptLoop pauses on these.
bool Temporary(const ErrorCode& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == EAGAIN;
}

asio::awaitable<void> AcceptLoop(Broker::Impl& b, bool tls) {
  const int i = tls ? 1 : 0;
  auto& acc = b.acceptors[i];
  auto wait = std::chrono::milliseconds(1000);
  for (;;) {
    // Checked on every round, since the listener may have been closed during the pause below.
    if (!acc || !acc->is_open()) co_return;
    ErrorCode ec;
    tcp::socket s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // A flood of connections leaves the rest of the process its descriptors.
      if (base::WithinDescriptorReserve(s.native_handle(), base::CollectorDescriptorReserve())) {
        s.close(ec);
        continue;
      }
      // Refused only once Stop has closed the connections; the socket then closes here.
      if (tls) {
        (void)b.Spawn(ServeTls(b, std::move(s)));
      } else {
        (void)b.Spawn(HandleConnection(b, std::make_shared<TcpConn>(std::move(s))));
      }
      wait = std::chrono::milliseconds(100);
      continue;
    }
    if (ec == asio::error::operation_aborted || !acc || !acc->is_open()) {
      rlog::Trace(7, "MQTTBroker.Stop", "MQTT Broker closed, {}", ec.message());
      co_return;
    }
    if (Temporary(ec)) {
      // CloseClientListener cancels the pause.
      b.accept_pause[i]->expires_after(wait);
      co_await b.accept_pause[i]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Repeated shortages back off: from the start 1, 2, 4, 8, then 10 seconds each; after an
      // accepted connection the series starts at 100 ms.
      wait = std::min(wait * 2, std::chrono::milliseconds(10000));
    }
  }
}

// A blocking look-up for a host name: called on the thread that starts the broker, never on the I/O
// thread.
base::Result<tcp::endpoint> Resolve(const std::string& host, const std::string& port) {
  uint16_t p = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be a number that fits 16 bits: "1883x" stops early and "65536" overflows,
  // so both are refused.
  if (perr != std::errc() || end != port.data() + port.size()) return base::Fail(fmt::format("invalid port \"{}\"", port));
  ErrorCode ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (!ec) return tcp::endpoint(addr, p);
  asio::io_context lookup;  // a resolver needs a context; this one is never run
  tcp::resolver r(lookup);
  // Reached only when host is not a literal IPv4 address. The look-up is limited to IPv4, and the
  // first result is used.
  auto res = r.resolve(tcp::v4(), host, port, ec);
  if (ec || res.empty()) return base::Fail(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no address"));
  return res.begin()->endpoint();
}

}  // namespace

void StartClientListening(Broker::Impl& b, bool tls) {
  if (b.stopped.load()) return;
  const std::string& configured = tls ? b.config.TlsHost : b.config.Host;
  std::string host = configured == "Any" || configured.empty() ? "0.0.0.0" : configured;
  auto fail = [tls](const std::string& why) {
    const char* line = tls ? "Error in starting mqtt tls listener" : "Error in starting mqtt tcp listener";
    fmt::print("{}\n", line);
    std::fflush(stdout);
    rlog::Error("mqttbroker.StartClientListening", "{}: {}", line, why);
  };
  if (tls && !b.tlsConfig) return fail("no TLS configuration");
  auto ep = Resolve(host, tls ? b.config.TlsPort : b.config.Port);
  if (!ep) return fail(ep.error().Text());
  ErrorCode ec;
  auto acc = std::make_shared<tcp::acceptor>(b.io());
  acc->open(ep->protocol(), ec);
  // Set before bind, where it takes effect: a restarted listener can then bind while old
  // connections on the port are still winding down.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  (tls ? b.tls_port : b.tcp_port) = acc->local_endpoint(ec).port();
  if (tls) {
    rlog::Trace(7, "mqtt.StartClientListening", "Starting mqtt/tls broker on address {}", Text(acc->local_endpoint(ec)));
  } else {
    rlog::Trace(7, "mqtt.StartClientListening", "Starting mqtt/tcp broker on address {}", Text(acc->local_endpoint(ec)));
  }
  // The acceptor is the I/O thread's from here on. Start and Stop run on one task, so Stop's close of
  // the listeners comes after this.
  (void)b.Post([&b, tls, acc] {
    const int i = tls ? 1 : 0;
    // The acceptor and the timer must both be in place before AcceptLoop is spawned, as it uses
    // them without creating them.
    b.acceptors[i].emplace(std::move(*acc));
    b.accept_pause[i].emplace(b.io());
    (void)b.Spawn(AcceptLoop(b, tls));
  });
}

// Returns false only if no listener was ever put in place. The closed acceptor stays in its slot,
// so AcceptLoop can still test it.
bool CloseClientListener(Broker::Impl& b, bool tls) {
  const int i = tls ? 1 : 0;
  if (b.accept_pause[i]) b.accept_pause[i]->cancel();
  auto& acc = b.acceptors[i];
  if (!acc) return false;
  ErrorCode ec;
  acc->close(ec);
  (tls ? b.tls_port : b.tcp_port) = 0;
  return true;
}

}  // namespace vaxo::datacollectors::mqttbroker
