// TLS: the set-up of the TLS configuration, and the Conn adapter over a TLS stream with its handshake.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "datacollectors/mqttBroker/broker/internal.h"
#include "platform/tls/tls.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::mqttbroker {

namespace fs = std::filesystem;

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Builds the broker's TLS configuration from certificate files and serves TLS connections with it.
// ChooseCertFiles settles the file names, and NewTLSConfig loads the files into one OpenSSL
// context, returning an error at the first step that fails. ServeTls wraps an accepted socket in a
// stream on that context, runs the handshake against a deadline, and hands the connection to
// HandleConnection as a TlsConn. From there it is read and written through the same Conn interface
// as a plain one.
std::string Text(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// The reason OpenSSL gave last, else `fallback`.
std::string OpenSSLReason(const std::string& fallback) {
  // Takes the newest queued error and empties the queue, so that an old reason is not reported for
  // a later failure.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Shares the stream with ServeTls, which runs the handshake on it while this adapter already
// exists.
class TlsConn final : public Conn {
 public:
  explicit TlsConn(std::shared_ptr<TlsStream> s) : s_(std::move(s)) {
    ErrorCode ec;
    auto r = s_->lowest_layer().remote_endpoint(ec);
    if (!ec) remote_ = Text(r);
    auto l = s_->lowest_layer().local_endpoint(ec);
    if (!ec) local_ = Text(l);
    s_->lowest_layer().set_option(tcp::no_delay(true), ec);
  }
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer buf, ErrorCode& ec) override {
    co_return co_await s_->async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> Write(std::string_view bytes, ErrorCode& ec) override {
    co_await asio::async_write(*s_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // Closes the TCP socket underneath without a TLS closing exchange, so it never waits for the
  // peer. A pending handshake, read or write then completes with an error.
  void Close() override {
    ErrorCode ec;
    s_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    s_->lowest_layer().close(ec);
  }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

 private:
  std::shared_ptr<TlsStream> s_;
  std::string remote_;
  std::string local_;
};

}  // namespace

// Keeps the last path component only, so the name stays inside the certificate directory:
// "a/b/server.crt" gives "server.crt", while "certs/" and ".." give an empty name.
std::string CertName(const std::string& name) {
  std::string last = fs::path(name).filename().string();
  if (last == "." || last == "..") return "";
  return last;
}

void ChooseCertFiles(TLSInfo& t) {
  auto choose = [&](std::string& name, const char* fallback) {
    name = CertName(name);
    if (name.empty() && !t.CertDir.empty()) {
      std::error_code ec;
      // The default name is taken only if that file exists. Otherwise the name stays empty, which
      // NewTLSConfig refuses for the certificate and key but accepts for the CA.
      if (fs::is_regular_file(fs::path(t.CertDir) / fallback, ec)) name = fallback;
    }
  };
  choose(t.CertFile, "server.crt");
  choose(t.CaFile, "root.crt");
  choose(t.KeyFile, "server.key");
}

base::Result<std::shared_ptr<TLSConfig>> NewTLSConfig(bool verify, const std::string& ca_file,
                                                      const std::string& cert_file, const std::string& key_file,
                                                      const std::string& cert_dir) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->cert_path = (fs::path(cert_dir) / cert_file).string();
  cfg->key_path = (fs::path(cert_dir) / key_file).string();
  cfg->ca_path = ca_file.empty() ? "" : (fs::path(cert_dir) / ca_file).string();
  cfg->verify = verify;
  cfg->ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = cfg->ctx->native_handle();
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up as the reason for
  // a failure here.
  ERR_clear_error();

  auto pair_error = [](const std::string& cause) {
    return base::Fail(fmt::format("error parsing X509 certificate/key pair: {}", cause));
  };
  // Joined with an empty name, the path would be the directory itself, so this is caught before
  // OpenSSL tries to open it.
  if (cert_file.empty() || key_file.empty()) return pair_error("open " + cert_dir + ": no certificate or key file");
  // The file may hold intermediate certificates after the server's own; they are sent to clients
  // along with it.
  if (SSL_CTX_use_certificate_chain_file(ctx, cfg->cert_path.c_str()) != 1) {
    return pair_error(OpenSSLReason("cannot load certificate " + cfg->cert_path));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, cfg->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return pair_error(OpenSSLReason("cannot load key " + cfg->key_path));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return pair_error(OpenSSLReason("private key does not match public key"));
  if (SSL_CTX_get0_certificate(ctx) == nullptr) {
    return base::Fail(fmt::format("error parsing certificate: {}", OpenSSLReason("no certificate")));
  }
  if (auto profiled = platform::tls::ApplyDeviceProfile(ctx); !profiled) return std::unexpected(profiled.error());
  // SSL_VERIFY_PEER alone would still let in a client that presents no certificate; the second
  // flag makes the handshake fail for it.
  if (verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  // A named CA file is loaded even when verify is off, so a missing or empty one fails the
  // configuration either way.
  if (!ca_file.empty()) {
    std::ifstream in(cfg->ca_path, std::ios::binary);
    if (!in) return base::Fail(fmt::format("open {}: {}", cfg->ca_path, std::strerror(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string pem = ss.str();
    if (pem.empty()) return base::Fail(fmt::format("read {}: file is empty", cfg->ca_path));
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // The BIO reads straight from pem without copying, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, x) == 1) {
        ++added;
        // The list sent to clients owns its names, hence the copy: the subject name belongs to x,
        // which is freed below. The store keeps its own reference to the certificate.
        if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x))) sk_X509_NAME_push(names, n);
      }
      X509_free(x);
    }
    BIO_free(bio);
    // Reaching the end of the PEM text also queues an OpenSSL error; it is the normal end of the
    // loop and is dropped.
    ERR_clear_error();
    if (added == 0) {
      // The context has not taken these two yet, so this early return has to free them itself.
      X509_STORE_free(store);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return base::Fail("failed to parse root ca certificate");
    }
    SSL_CTX_set_cert_store(ctx, store);     // takes the store
    SSL_CTX_set_client_CA_list(ctx, names);  // takes the names
  } else if (verify) {
    // With no CA file named, client certificates are checked against OpenSSL's default CA
    // locations.
    SSL_CTX_set_default_verify_paths(ctx);
  }
  return cfg;
}

asio::awaitable<void> ServeTls(Broker::Impl& b, tcp::socket s) {
  if (!b.tlsConfig) co_return;
  auto stream = std::make_shared<TlsStream>(std::move(s), *b.tlsConfig->ctx);
  // The adapter exists from the start, so that Stop can close a connection still in its handshake.
  std::shared_ptr<Conn> conn = std::make_shared<TlsConn>(stream);
  TrackedConn tracked(b, conn);
  if (!tracked.ok()) co_return;
  // A peer that never finishes its handshake is dropped like one that never sends CONNECT.
  asio::steady_timer deadline(b.io());
  deadline.expires_after(std::chrono::nanoseconds(b.tun.connect_timeout.ns));
  // The weak pointer keeps the timer from prolonging the stream's life. The handler may already be
  // queued when cancel is called, so it also checks whether the handshake has finished before
  // closing. Its close makes async_handshake return an error.
  deadline.async_wait([t = b.active.Enter(), weak = std::weak_ptr<TlsStream>(stream)](ErrorCode ec) {
    auto s = weak.lock();
    if (ec || !s || SSL_is_init_finished(s->native_handle())) return;
    ErrorCode ignored;
    s->lowest_layer().close(ignored);
  });
  ErrorCode ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  if (ec) {
    rlog::Trace(7, "mqttbroker.tls", "TLS handshake error: {}", ec.message());
    conn->Close();
    co_return;
  }
  // Awaited rather than spawned, so tracked stays alive until the connection has been served.
  co_await HandleConnection(b, std::move(conn));
}

}  // namespace vaxo::datacollectors::mqttbroker
