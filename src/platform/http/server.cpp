/*
 * Binds a TCP listener, accepts connections and hands each to a session on an I/O context of a
 * Runtime, which also owns the worker pool. Listen builds one shared State, which the Server, the
 * accept loop and the sessions hold together, and starts the loop only after address, socket and
 * certificates have been checked. The loop runs on the acceptor's executor, and Stop posts its
 * work there and to each connection's own executor instead of touching them from the calling
 * thread. Stop then waits on the State's condition variable until the loop has ended and the
 * connections are gone. The runtime has to outlast the sockets made on its contexts, which
 * explains the order of release in the destructors.
 */
#include <fmt/format.h>

#include <charconv>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/chan/pool.h"
#include "platform/http/internal.h"
#include "platform/tls/tls.h"

namespace vaxo::platform::http {
namespace {

using tcp = asio::ip::tcp;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last colon: "[::1]:8080" gives host "::1" and port 8080, while ":8080" gives an
// empty host, which Listen takes as every interface. An IPv6 address without brackets is refused:
// "::1" would split into ":" and "1", and the colon left in the host gives it away.
base::Result<HostPort> SplitAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail("too many colons in address");
  }
  unsigned value = 0;
  // from_chars stops at the first character that is no digit, so comparing `end` with the end of
  // the text rejects "80x". Port 0 passes: the system then picks a free one.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Fail("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string Endpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// "<op>: <reason>", carrying the system's error number so that callers can tell a taken port by its code.
base::Error SystemError(std::string_view op, const boost::system::error_code& ec) {
  std::string text = fmt::format("{}: {}", op, ec.message());
  // Error numbers of other categories, such as the resolver's, are not errno values, so those
  // errors keep only their text.
  if (ec.category() != boost::system::system_category()) return base::Error(std::move(text));
  return base::Error::System(std::move(text), ec.value());
}

base::Status Open(asio::basic_socket_acceptor<tcp, Strand>& acc, const tcp::endpoint& ep, bool dual_stack) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && dual_stack) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) return base::Fail(fmt::format("socket: {}", ec.message()));
  acc.bind(ep, ec);
  if (ec) {
    // Closed again so that Listen can call Open a second time on the same acceptor for its IPv4
    // attempt.
    acc.close();
    return base::Fail(SystemError("bind", ec));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return base::Fail(SystemError("listen", ec));
  }
  return base::Ok();
}

base::Status LoadKeyPair(asio::ssl::context& ctx, const ServerOptions& o) {
  const std::string& cert = o.cert_file;
  const std::string& key = o.key_file;
  boost::system::error_code ec;
  auto profiled = o.device_tls ? tls::ApplyDeviceProfile(ctx.native_handle()) : tls::ApplyServerProfile(ctx.native_handle());
  if (!profiled) return profiled;
  ctx.use_certificate_chain_file(cert, ec);
  if (ec) return base::Fail(fmt::format("tls: loading certificate {}: {}", cert, ec.message()));
  ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return base::Fail(fmt::format("tls: loading key {}: {}", key, ec.message()));
  // Needs both files loaded; it catches a certificate and a key that are each readable but do not
  // belong together.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return base::Fail("tls: private key does not match public key");
  }
  if (!o.client_ca_file.empty()) {
    ctx.load_verify_file(o.client_ca_file, ec);
    if (ec) return base::Fail(fmt::format("tls: loading client CA {}: {}", o.client_ca_file, ec.message()));
    // The file is read twice for two purposes: load_verify_file sets what client certificates are
    // checked against, while this list of names is sent to clients so that they can choose a
    // matching certificate. The context takes ownership of `names`, so it must not be freed here.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
    }
  } else if (o.verify_client) {
    ctx.set_default_verify_paths(ec);
  }
  if (o.verify_client) {
    // With verify_peer alone, a client that sends no certificate would still complete the
    // handshake. A client CA without `verify_client` is loaded, but no certificate is asked for.
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  }
  return base::Ok();
}

// The connection of `socket` on context `io` (closed when the move fails).
Socket MoveTo(asio::io_context& io, Socket socket) {
  boost::system::error_code ec;
  Socket moved(io.get_executor());
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    // An asio socket stays tied to its context, so the descriptor is taken out and given to a new
    // socket. From release until assign succeeds nobody else owns it, hence the explicit close
    // below.
    auto fd = socket.release(ec);
    if (!ec) moved.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  return moved;
}

Task<void> AcceptLoop(std::shared_ptr<Server::State> st) {
  Timer pause(co_await asio::this_coro::executor);
  for (;;) {
    boost::system::error_code ec;
    Socket socket = co_await st->acceptor->async_accept(asio::redirect_error(kUseTask, ec));
    // Tested before `ec`, so a connection accepted just as Stop was called is dropped here, closed
    // by the socket's destructor, and starts no session.
    if (st->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      st->Log(fmt::format("http: accept: {}", ec.message()));
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(kUseTask, ec));
      continue;
    }
    // Accepted on the listener's context; served on the one picked now that the connection is here.
    std::shared_ptr<void> lease;
    // The lease goes to the session along with the socket; if the move to the other context fails,
    // both are dropped at the end of this round.
    asio::io_context& io = *st->rt->ios[st->rt->Pick(&lease)];
    if (&socket.get_executor().context() == &io) {
      StartSession(st, std::move(socket), std::move(lease));
    } else if (Socket moved = MoveTo(io, std::move(socket)); moved.is_open()) {
      StartSession(st, std::move(moved), std::move(lease));
    }
  }
  // Changed under the mutex because Stop tests `accepting` under it; otherwise the wake-up could
  // fall between its test and its wait.
  std::lock_guard lock(st->mu);
  st->accepting = false;
  st->cv.notify_all();
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  // Declared before `st` and so destroyed after it on an early return: the acceptor in the state
  // lives on a context of this runtime.
  std::shared_ptr<Runtime> runtime = options.runtime ? options.runtime : Runtime::Create({});
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->rt = &runtime->impl();
  st->workers = runtime->impl().workers.get();
  // The server keeps its runtime through the options; sessions reach it only through plain pointers so
  // that the runtime is never released on one of its own threads.
  st->options = std::move(options);
  st->options.runtime = runtime;
  const std::string& addr = st->options.address;

  auto hp = SplitAddress(addr);
  if (!hp) return base::Fail(fmt::format("listen tcp {}: {}", addr, hp.error().Text()));
  st->acceptor = std::make_unique<asio::basic_socket_acceptor<tcp, Strand>>(runtime->Context());
  base::Status opened;
  if (hp->host.empty()) {
    // One IPv6 socket serves both families; where it cannot be opened, as on a host without IPv6,
    // plain IPv4 is tried, and the error reported is that of the second attempt.
    opened = Open(*st->acceptor, tcp::endpoint(asio::ip::address_v6::any(), hp->port), true);
    if (!opened) opened = Open(*st->acceptor, tcp::endpoint(asio::ip::address_v4::any(), hp->port), false);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (ec) {
      tcp::resolver resolver(runtime->Context());
      auto found = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec || found.empty()) {
        return base::Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, hp->host,
                                      ec ? ec.message() : std::string("no such host")));
      }
      // A name with several addresses is listened on at the first one only.
      ip = found.begin()->endpoint().address();
    }
    opened = Open(*st->acceptor, tcp::endpoint(ip, hp->port), false);
  }
  if (!opened) return base::Fail(base::Error::Wrap(fmt::format("listen tcp {}", addr), opened.error()));
  // Read back after binding, so that Port() tells the real port when 0 was asked for.
  st->local = st->acceptor->local_endpoint();

  // Either name is enough to enter this branch, so a half-filled configuration ends in an error
  // from LoadKeyPair and not in plain HTTP.
  if (!st->options.cert_file.empty() || !st->options.key_file.empty()) {
    st->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (auto loaded = LoadKeyPair(*st->tls, st->options); !loaded) {
      st->acceptor->close();
      return base::Fail(loaded.error());
    }
  }

  asio::co_spawn(st->acceptor->get_executor(), AcceptLoop(st), [st](std::exception_ptr e) {
    if (e) st->Log("http: accept loop ended by an exception");
  });
  return std::unique_ptr<Server>(new Server(st));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  (void)Stop(base::Duration::Seconds(5));
  // The state lives on in sessions still waiting for handlers; it must not keep the runtime, whose
  // last owner may be this server.
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(state_->mu);
    runtime = std::move(state_->options.runtime);
  }
  // The runtime goes last and outside the lock: releasing its last owner joins its threads, and
  // these may still need the state's mutex. For the same reason the server must not be destroyed
  // on one of those threads.
  state_.reset();
  runtime.reset();
}

uint16_t Server::Port() const { return state_->local.port(); }

std::string Server::LocalAddress() const { return Endpoint(state_->local); }

bool Server::TLS() const { return state_->tls != nullptr; }

// Stops in two rounds: idle, reading and long connections are told to end at once, the others get
// until `bound`; then whatever is left is closed, with up to one more second to go. A repeated
// call returns Ok immediately, even while the first still waits. Don't call it on an I/O thread,
// since the wait would block the closes posted there.
base::Status Server::Stop(base::Duration bound) {
  auto st = state_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(st->mu);
    if (st->stop_called) return base::Ok();
    st->stop_called = true;
    st->stopping = true;
    conns.assign(st->conns.begin(), st->conns.end());
  }
  asio::post(st->acceptor->get_executor(), [st] {
    boost::system::error_code ec;
    st->acceptor->close(ec);
  });
  for (const auto& c : conns) {
    // `phase` and the callbacks belong to the connection's executor, so they are looked at there,
    // by which time the phase may have changed.
    asio::post(c->executor, [c] {
      if ((c->phase == Phase::Idle || c->phase == Phase::Reading) && c->close) c->close();
      if (c->phase == Phase::Long && c->end_long) c->end_long();
    });
  }

  auto deadline = std::chrono::steady_clock::now() + bound.Chrono();
  std::unique_lock lock(st->mu);
  if (st->cv.wait_until(lock, deadline, [&] { return st->conns.empty() && !st->accepting; })) return base::Ok();

  conns.assign(st->conns.begin(), st->conns.end());
  lock.unlock();
  for (const auto& c : conns) {
    asio::post(c->executor, [c] {
      if (c->close) c->close();
    });
  }
  lock.lock();
  // Sockets close at once; only sessions whose handler still runs stay behind.
  st->cv.wait_for(lock, std::chrono::seconds(1), [&] { return st->conns.empty(); });
  // Counts the connections left at the deadline, even if the second round has closed them all
  // since.
  return base::Fail(fmt::format("http: stop: {} connection(s) still busy when the time ran out", conns.size()));
}

void Server::State::GiveBodyBytes(size_t n) {
  if (n == 0) return;
  // fetch_sub returns the value before the subtraction, hence the second `- n`. With two bodies of
  // 3 MiB, giving back the first leaves 3 MiB and trims nothing; the second leaves 0 and trims.
  // Small bodies never cause a trim.
  size_t left = body_bytes.fetch_sub(n, std::memory_order_relaxed) - n;
  // A body this big left its pages in the allocator's arenas (and the handler's copies of it more):
  // without a trim the process keeps its peak for good.
  constexpr size_t kTrimAfter = 1u << 20;
  if (n >= kTrimAfter && left < kTrimAfter) (void)workers->TrySubmit([] { ::malloc_trim(0); });
}

// Runtime

namespace {

std::unique_ptr<chan::WorkerPool> MakeWorkers(const Runtime::Options& options) {
  // The queue bound only guards memory: a request that finds it full is answered 503.
  // Handlers parse outside input and may run scripts: the deep stack.
  return std::make_unique<chan::WorkerPool>(chan::WorkerPool::Options{.name = "http",
                                                                      .threads = std::max(1, options.worker_threads),
                                                                      .max_queued = 4096,
                                                                      .stack_bytes = chan::kDeepStack,
                                                                      .lazy = true,
                                                                      .idle_exit = std::chrono::seconds(30)});
}

}  // namespace

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Runtime> Runtime::Create(Options options) {
  auto impl = std::make_unique<Impl>();
  int io_threads = std::max(1, options.io_threads);
  for (int i = 0; i < io_threads; ++i) {
    // One context per I/O thread; the guard added below keeps its run loop from returning while
    // there is no work.
    impl->owned.push_back(std::make_unique<asio::io_context>(1));
    impl->ios.push_back(impl->owned.back().get());
    impl->guards.emplace_back(impl->ios.back()->get_executor());
  }
  impl->workers = MakeWorkers(options);
  // The trailing () sets each counter to zero.
  impl->live = std::shared_ptr<std::atomic<int>[]>(new std::atomic<int>[impl->ios.size()]());
  impl->io_threads.resize(impl->ios.size());
  impl->io_started = std::make_unique<std::once_flag[]>(impl->ios.size());
  // Listeners of every kind share it, and some hand what arrives to a script there: the deep stack.
  impl->StartIoThread(0);
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

int Runtime::IoThreadsForCores() { return static_cast<int>(platform::chan::LanesForCores()); }

// Borrows the caller's context: the caller runs it and must keep it alive longer than the runtime.
// `owned` stays empty, by which the destructor knows not to stop it, and `io_threads` is not used.
std::shared_ptr<Runtime> Runtime::WithContext(asio::io_context& io, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->ios.push_back(&io);
  impl->live = std::shared_ptr<std::atomic<int>[]>(new std::atomic<int>[1]());
  impl->workers = MakeWorkers(options);
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  if (!impl_->owned.empty()) {
    impl_->guards.clear();
    for (auto* io : impl_->ios) io->stop();
    for (auto& t : impl_->io_threads) t.join();  // those never started return at once
  }
  // Handlers still running or queued finish first; what they post back to a stopped context is dropped
  // with it.
  impl_->workers->Close();
  // Joined before `impl_` is released, so the contexts still exist when a late handler posts its
  // answer.
  impl_->workers->Join();
}

asio::io_context& Runtime::Context() { return *impl_->ios.front(); }

}  // namespace vaxo::platform::http
