// TLS streams (server side): the key pair from PEM files and the handshake with a time limit.
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "platform/net/tcp_internal.h"
#include "platform/tls/tls.h"

namespace vaxo::platform::net {

namespace ssl = asio::ssl;

namespace {

// Puts server-side TLS behind StreamOps, so the connection code treats it like plain TCP. A
// listener builds one context with ServerContext and shares it among its connections.
// HandshakeServer wraps each accepted socket, and its callback gets the stream only after the
// handshake has succeeded.
class Tls final : public StreamOps {
 public:
  Tls(tcp::socket s, std::shared_ptr<ssl::context> ctx) : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}
  void ReadSome(char* data, size_t size, Handler h) override {
    stream_.async_read_some(asio::buffer(data, size), std::move(h));
  }
  void WriteAll(const char* data, size_t size, Handler h) override {
    asio::async_write(stream_, asio::buffer(data, size), std::move(h));
  }
  tcp::socket& Socket() override { return stream_.next_layer(); }
  bool TLS() const override { return true; }
  ssl::stream<tcp::socket>& Stream() { return stream_; }

 private:
  std::shared_ptr<ssl::context> ctx_;  // before the stream, which uses it
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

base::Result<std::shared_ptr<ssl::context>> ServerContext(const std::string& cert_file, const std::string& key_file,
                                                          bool insecure) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // Devices connect here: the device profile.
  if (auto profiled = tls::ApplyDeviceProfile(ctx->native_handle()); !profiled) {
    return std::unexpected(profiled.error());
  }
  ctx->use_certificate_chain_file(cert_file, ec);
  // The certificate goes first: OpenSSL compares the key with a loaded certificate of the same
  // type, so a mismatched pair is refused here and not at the first handshake.
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return base::Fail(fmt::format("tls: cannot load certificate and key: {}", Reason(ec)));
  // No client certificate is asked for; `insecure` only matters for peers that are checked.
  (void)insecure;
  ctx->set_verify_mode(ssl::verify_none, ec);
  return ctx;
}

void HandshakeServer(tcp::socket socket, std::shared_ptr<ssl::context> ctx, base::Duration timeout,
                     std::function<void(std::unique_ptr<StreamOps>, std::string)> done) {
  // The handshake and timer handlers share this holder; emptying it tells the timer that the
  // stream has been handed on or dropped.
  auto tls = std::make_shared<std::unique_ptr<Tls>>(std::make_unique<Tls>(std::move(socket), std::move(ctx)));
  Tls* raw = tls->get();
  auto timer = std::make_shared<asio::steady_timer>(raw->Socket().get_executor());
  auto timed_out = std::make_shared<bool>(false);
  // Zero or less means no time limit.
  if (timeout.ns > 0) {
    timer->expires_after(timeout.Chrono());
    timer->async_wait([raw, timed_out, keep = tls](const boost::system::error_code& ec) {
      // A timer that expired just before cancel() still runs with no error. The empty holder then
      // stops it from using `raw`, which by now may belong to a live connection.
      if (ec || !*keep) return;
      *timed_out = true;
      boost::system::error_code ignored;
      raw->Socket().close(ignored);
    });
  }
  // The handler owns the timer, which would otherwise be destroyed on return and cancel its wait.
  raw->Stream().async_handshake(ssl::stream_base::server,
                                [tls, timer, timed_out, done = std::move(done)](const boost::system::error_code& ec) {
                                  timer->cancel();
                                  if (ec) {
                                    boost::system::error_code ignored;
                                    (*tls)->Socket().close(ignored);
                                    // The timeout closes the socket, so the handshake reports only
                                    // an abort; the flag restores the real cause.
                                    done(nullptr, *timed_out ? std::string("tls handshake: i/o timeout")
                                                             : "tls handshake: " + Reason(ec));
                                    // Frees the stream now, though the cancelled timer's handler
                                    // may still hold the holder.
                                    tls->reset();
                                    return;
                                  }
                                  std::unique_ptr<StreamOps> out = std::move(*tls);
                                  done(std::move(out), "");
                                });
}

}  // namespace vaxo::platform::net
