#include "platform/mqttclient/mqttclient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "platform/mqttclient/relay.h"

namespace vaxo::platform::mqttclient {

const base::Error ErrUnexpected = base::Error::Sentinel("mqttclient: unexpected failure");

namespace {

// Longest wait for a token whose operation has no time-out of its own.
constexpr auto kTokenWait = std::chrono::seconds(30);

base::Error libraryError(const mqtt::exception& e) { return base::Error(e.what()); }

// Completes one subscription request and frees itself: the library keeps only a reference.
class SubscribeListener final : public mqtt::iaction_listener {
 public:
  explicit SubscribeListener(std::function<void(const base::Status&)> done) : done_(std::move(done)) {}
  void on_success(const mqtt::token& tok) override {
    // A broker that refuses a filter answers 0x80 in place of the granted QoS.
    base::Status st = base::Ok();
    try {
      if (tok.get_subscribe_response().get_reason_codes().at(0) >= 0x80) {
        st = base::Fail("subscription refused by the broker");
      }
    } catch (...) {
    }
    finish(st);
  }
  void on_failure(const mqtt::token& tok) override {
    finish(base::Fail(mqtt::exception::error_str(tok.get_return_code())));
  }

 private:
  void finish(const base::Status& st) {
    if (done_) done_(st);
    delete this;
  }
  std::function<void(const base::Status&)> done_;
};

// The host and port of a broker URI ("tcp://h:1883", "ws://[::1]:80/mqtt"); empty when it names none.
std::pair<std::string, std::string> hostPort(std::string_view uri) {
  size_t start = uri.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = uri.substr(start + 3);
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(rest.substr(colon + 1))};
}

// Whether a TCP connection to the broker's address is refused right now (nothing listens there). The
// library reports every failed attempt with the same text and no system error, so after a failure
// Connect asks the network itself. Bounded by `limit`.
bool refused(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  if (host.empty() || port.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool any_refused = false, any_other = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    (err == ECONNREFUSED ? any_refused : any_other) = true;
  }
  freeaddrinfo(found);
  return any_refused && !any_other;
}

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

struct Client::Impl {
  std::unique_ptr<mqtt::async_client> cli;
  mqtt::connect_options conn;
  // The library's copies of the TLS settings keep pointing at this one's CA folder text (its copy and
  // move do not renew that pointer), so it lives as long as the client.
  mqtt::ssl_options ssl;
  Handlers handlers;
  std::string host, port;  // of the broker, for telling a refused connection apart
  int connect_timeout = 30;
  std::unique_ptr<internal::Relay> relay;  // between the library and a "tcp" broker, when limits are set

  // Handlers running now, and whether new ones are still let through (false once the client closes).
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  bool open = true;

  // Runs `f` as one handler call unless the client is closing.
  template <typename F>
  void call(F&& f) {
    {
      std::lock_guard l(mu);
      if (!open) return;
      ++running;
    }
    try {
      f();
    } catch (...) {  // a handler's exception must not unwind into the C library
    }
    std::lock_guard l(mu);
    if (--running == 0) idle.notify_all();
  }

  // Lets no further handler start and waits for the running ones to return.
  void close() {
    std::unique_lock l(mu);
    open = false;
    idle.wait_for(l, std::chrono::seconds(10), [&] { return running == 0; });
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (!impl_) return;
  (void)Disconnect(std::chrono::milliseconds(0));
  impl_->close();
  try {
    impl_->cli->disable_callbacks();
  } catch (...) {
  }
  impl_->cli.reset();  // before the members the callbacks use
}

base::Result<std::unique_ptr<Client>> Client::New(const Options& o, Handlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  std::tie(impl->host, impl->port) = hostPort(o.uri);
  impl->connect_timeout = o.connect_timeout > 0 ? o.connect_timeout : 30;
  std::string uri = o.uri;
  if (uri.starts_with("tcp://") && (o.write_timeout > 0 || o.ping_timeout.count() > 0)) {
    auto relay = internal::Relay::Start({.host = impl->host,
                                         .port = impl->port,
                                         .dial_timeout = base::Duration::Seconds(impl->connect_timeout),
                                         .write_timeout = base::Duration::Seconds(o.write_timeout),
                                         .ping_timeout = base::Duration::From(o.ping_timeout)});
    if (!relay) return std::unexpected(relay.error());
    uri = fmt::format("tcp://127.0.0.1:{}", (*relay)->Port());
    impl->relay = std::move(*relay);
  }
  try {
    impl->cli = std::make_unique<mqtt::async_client>(uri, o.client_id);
  } catch (const mqtt::exception& e) {
    return std::unexpected(libraryError(e));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }

  mqtt::connect_options& c = impl->conn;
  c.set_clean_session(o.clean_session);
  c.set_keep_alive_interval(o.keep_alive);
  if (!o.user_name.empty()) {
    c.set_user_name(o.user_name);
    if (!o.password.empty()) c.set_password(o.password);
  }
  if (o.mqtt_version == 3 || o.mqtt_version == 4) c.set_mqtt_version(o.mqtt_version);
  c.set_connect_timeout(o.connect_timeout > 0 ? o.connect_timeout : 30);
  if (o.auto_reconnect) {
    c.set_automatic_reconnect(1, o.max_reconnect_interval > 1 ? o.max_reconnect_interval : 1);
  } else {
    c.set_automatic_reconnect(false);
  }
  if (o.tls) {
    mqtt::ssl_options& s = impl->ssl;
    // The system's authorities come from OpenSSL's certificate folder, so that an extra CA file adds to
    // them rather than replacing them (the library loads the default paths only without a file).
    if (!o.tls->ca_file.empty()) {
      s.set_trust_store(o.tls->ca_file);
      s.ca_path(X509_get_default_cert_dir());
    }
    s.set_enable_server_cert_auth(o.tls->verify);
    s.set_verify(o.tls->verify);
    if (!o.tls->cert_file.empty() && !o.tls->key_file.empty()) {
      s.set_key_store(o.tls->cert_file);
      s.set_private_key(o.tls->key_file);
    }
    c.set_ssl(s);
  }

  Impl* p = impl.get();
  p->cli->set_connected_handler([p](const std::string&) {
    p->call([&] {
      if (p->handlers.connected) p->handlers.connected();
    });
  });
  p->cli->set_connection_lost_handler([p](const std::string& cause) {
    p->call([&] {
      if (p->handlers.connection_lost) p->handlers.connection_lost(cause);
    });
  });
  p->cli->set_message_callback([p](mqtt::const_message_ptr m) {
    if (!m) return;
    p->call([&] {
      if (!p->handlers.message) return;
      const std::string& topic = m->get_topic();
      const std::string& payload = m->get_payload();
      Message msg{topic, payload, m->get_qos(), m->is_retained()};
      p->handlers.message(msg);
    });
  });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Status Client::Connect() {
  try {
    auto tok = impl_->cli->connect(impl_->conn);
    tok->wait();
    return base::Ok();
  } catch (const mqtt::exception& e) {
    base::Error err = libraryError(e);
    const auto limit = std::chrono::milliseconds(std::min(impl_->connect_timeout, 5) * 1000);
    if (refused(impl_->host, impl_->port, limit)) {
      return std::unexpected(base::Error(err.Text() + ": connection refused",
                                         base::Error::System("connect: connection refused", ECONNREFUSED)));
    }
    return std::unexpected(err);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what(), ErrUnexpected));
  } catch (...) {
    return std::unexpected(ErrUnexpected);
  }
}

void Client::Subscribe(const std::string& filter, int qos, std::function<void(const base::Status&)> done) {
  auto* l = new SubscribeListener(done);
  try {
    impl_->cli->subscribe(filter, qos, nullptr, *l);
  } catch (const mqtt::exception& e) {
    delete l;  // the library did not take the request: the listener is never called
    if (done) done(std::unexpected(libraryError(e)));
  } catch (const std::exception& e) {
    delete l;
    if (done) done(base::Fail(e.what()));
  }
}

base::Status Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                             std::chrono::milliseconds wait) {
  try {
    auto tok = impl_->cli->publish(topic, payload.data(), payload.size(), qos, retained);
    if (!tok->wait_for(wait)) return base::Fail("publish did not complete in time");
    return base::Ok();
  } catch (const mqtt::exception& e) {
    return std::unexpected(libraryError(e));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Status Client::Disconnect(std::chrono::milliseconds quiesce) {
  try {
    // Also ends an automatic reconnection in progress on a client that is not connected right now.
    auto tok = impl_->cli->disconnect(static_cast<int>(quiesce.count()));
    if (!tok->wait_for(quiesce + kTokenWait)) return base::Fail("disconnect did not complete in time");
    return base::Ok();
  } catch (const mqtt::exception& e) {
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) return base::Ok();
    return std::unexpected(libraryError(e));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

bool Client::IsConnected() const {
  try {
    return impl_->cli->is_connected();
  } catch (...) {
    return false;
  }
}

std::string LibraryScheme(std::string_view scheme) {
  if (scheme == "tcps") return "ssl";
  return std::string(scheme);
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;  // the topic has no level left for this filter level
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fe == std::string_view::npos) return te == std::string_view::npos;
    f = fe + 1;
    // Past the topic's last level: only a following "#" can still match ("a/#" matches "a").
    t = te == std::string_view::npos ? topic.size() + 1 : te + 1;
  }
}

base::Status CheckKeyPair(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail("tls: " + sslErrors());
  for (const std::string* f : {&cert_file, &key_file}) {
    std::FILE* fp = std::fopen(f->c_str(), "rb");
    if (fp == nullptr) return base::Fail(fmt::format("open {}: {}", *f, std::strerror(errno)));
    std::fclose(fp);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return base::Fail(fmt::format("tls: failed to find any PEM data in certificate input ({})", sslErrors()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Fail(fmt::format("tls: failed to find any PEM data in key input ({})", sslErrors()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return base::Ok();
}

base::Result<int> CountCertificates(const std::string& file) {
  std::FILE* fp = std::fopen(file.c_str(), "rb");
  if (fp == nullptr) return base::Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
  int n = 0;
  while (X509* x = PEM_read_X509(fp, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  std::fclose(fp);
  ERR_clear_error();
  if (n == 0) return base::Fail(fmt::format("{}: no PEM certificate", file));
  return n;
}

}  // namespace vaxo::platform::mqttclient
