// The I/O pool, listeners and dialling.
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "platform/net/tcp_internal.h"

namespace vaxo::platform::net {

// ---- Pool ----

uint64_t IoPool::Impl::Register(std::function<void()> closer) {
  std::lock_guard lock(mu);
  // Ids start at 1, which leaves 0 free to mean "stopped". A connection then closes itself, and
  // Listen fails.
  if (stopped) return 0;
  uint64_t id = ++next_id;
  closers.emplace(id, std::move(closer));
  return id;
}

void IoPool::Impl::Unregister(uint64_t id) {
  std::lock_guard lock(mu);
  // An id that is no longer there is ignored, as happens once the pool's destructor has taken the
  // whole map.
  closers.erase(id);
}

bool IoPool::Impl::OnIoThread() const {
  for (auto* io : ios) {
    if (io->get_executor().running_in_this_thread()) return true;
  }
  return false;
}

std::shared_ptr<IoPool> IoPool::Create(int threads) {
  auto impl = std::make_shared<Impl>();
  int n = threads < 1 ? 1 : threads;
  for (int i = 0; i < n; ++i) {
    // One context per thread, so the handlers of one connection never overlap and need no strand.
    impl->owned.push_back(std::make_unique<asio::io_context>(1));
    impl->ios.push_back(impl->owned.back().get());
    // Without a guard run() would return as soon as the context had nothing to do, and the thread
    // would end.
    impl->guards.push_back(asio::make_work_guard(*impl->ios.back()));
  }
  // Threads start only after all contexts are in place, because Next() and OnIoThread() read the
  // list without a lock.
  for (int i = 0; i < n; ++i) {
    asio::io_context* io = impl->ios[static_cast<size_t>(i)];
    // Handlers run the collectors' stream code, as on the server's own I/O threads: the same deep stack.
    impl->threads.emplace_back("net-io-" + std::to_string(i), chan::kDeepStack, [io] { io->run(); });
  }
  return std::shared_ptr<IoPool>(new IoPool(std::move(impl)));
}

std::shared_ptr<IoPool> IoPool::On(asio::io_context& io) {
  auto impl = std::make_shared<Impl>();
  // Only a plain pointer is kept: the caller runs the context and must keep it alive longer than
  // the pool and its connections. The empty `owned` list is how the destructor tells this kind of
  // pool.
  impl->ios.push_back(&io);
  return std::shared_ptr<IoPool>(new IoPool(std::move(impl)));
}

IoPool::~IoPool() {
  std::map<uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(impl_->mu);
    // The flag and the swap share one lock, so a registration either lands in the map taken here
    // or gets 0; none falls in between.
    impl_->stopped = true;
    closers.swap(impl_->closers);
  }
  // Called without the lock: a closer may drop the last reference to a connection, whose
  // destructor calls Unregister and takes the same mutex.
  for (auto& [id, close] : closers) close();
  // On the context's own thread the wait would block the very handlers it waits for, so it is
  // skipped there.
  if (impl_->owned.empty() && !impl_->OnIoThread()) {
    // The owner's context goes on running: wait until what the closing queued there has run. A close
    // queues the socket's cancelled operations, whose handlers may queue one more step: three rounds.
    auto done = std::make_shared<std::promise<void>>();
    // The wait below has a limit, so a context that nobody runs cannot hold up the destructor for
    // good. The handlers share ownership of the promise and may still set it after the limit.
    auto fut = done->get_future();
    asio::io_context& io = *impl_->ios.front();
    asio::post(io, [&io, done] {
      asio::post(io, [&io, done] { asio::post(io, [done] { done->set_value(); }); });
    });
    (void)fut.wait_for(std::chrono::seconds(5));
  }
  // With the guards gone, run() returns once the remaining handlers have finished, and only then
  // can the threads be joined. An owned pool must therefore not be destroyed on one of its own
  // threads.
  impl_->guards.clear();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

namespace {
std::mutex shared_mu;
// The pool that start-up handed in, and the one made on first use when none was (tools, tests). Destroyed
// at exit: the fallback's destructor closes what is still open on it and joins its threads.
struct SharedPools {
  std::shared_ptr<IoPool> handed;
  std::shared_ptr<IoPool> fallback;
};
SharedPools& shared() {
  // Built on the first call, so it does not depend on the order in which other files' globals are
  // initialised.
  static SharedPools pools;
  return pools;
}
}  // namespace

void SetSharedPool(std::shared_ptr<IoPool> pool) {
  std::lock_guard lock(shared_mu);
  shared().handed = std::move(pool);
}

std::shared_ptr<IoPool> SharedPool() {
  std::lock_guard lock(shared_mu);
  SharedPools& pools = shared();
  // The handed pool wins even when a fallback already exists; those who took the fallback earlier
  // keep using it. Handing in an empty pointer brings the fallback back.
  if (pools.handed) return pools.handed;
  if (!pools.fallback) pools.fallback = IoPool::Create(2);
  return pools.fallback;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 address: "::1" and "80" give "[::1]:80". The host must come without
  // brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- Listener ----

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  // Declared before the acceptor, so it is destroyed after it: an owned pool holds the context the
  // acceptor runs on.
  std::shared_ptr<IoPool::Impl> pool;
  ListenOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::endpoint local;
  AcceptFn on_accept;
  EndFn on_end;
  RejectFn on_reject;
  uint64_t reg = 0;
  bool closed = false;  // on the acceptor's thread

  void Accept() {
    // The new socket is bound to the next context in turn, not to the acceptor's, which spreads
    // connections over the pool's threads. The pending handler keeps this state alive even when
    // the Listener is gone.
    acceptor->async_accept(pool->Next(), [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket s) {
      self->OnAccept(ec, std::move(s));
    });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket s) {
    if (ec) {
      // Closing the acceptor aborts a pending accept, which is how CloseNow leads to End. The flag
      // covers the other case, an accept started after the close, which fails with a different
      // error.
      if (ec == asio::error::operation_aborted || closed) {
        End("use of closed network connection");
        return;
      }
      // A connection that failed before it was taken (reset at once) or a full descriptor table: go on.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec.value() == EMFILE || ec.value() == ENFILE) {
        if (on_reject) on_reject("accept: " + Reason(ec));
        auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor());
        // When descriptors or buffers run out, the waiting connection stays queued and the next
        // accept would fail at once, so a pause of 100 ms prevents a busy loop. An aborted
        // connection is already gone and needs no pause.
        timer->expires_after(std::chrono::milliseconds(ec == asio::error::connection_aborted ? 0 : 100));
        // The handler holds the timer, since destroying it would cancel the wait.
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
          // During the pause no accept is pending that a close could abort, so the end has to be
          // reported from here.
          if (self->closed) {
            self->End("use of closed network connection");
            return;
          }
          self->Accept();
        });
        return;
      }
      // Other errors are final: no new accept is started.
      End("accept: " + Reason(ec));
      return;
    }
    if (base::WithinDescriptorReserve(s.native_handle(), options.descriptor_reserve)) {
      boost::system::error_code ignored;
      s.close(ignored);
      if (on_reject) on_reject("accept: too few descriptors left for the rest of the process");
      Accept();
      return;
    }
    if (tls) {
      // The handshake runs on the socket's own context; the acceptor goes on at once.
      auto self = shared_from_this();
      auto* io = &static_cast<asio::io_context&>(s.get_executor().context());
      // HandshakeServer sets up its timer and stream without locks, so it has to start on the
      // socket's own thread.
      asio::post(*io, [self, s = std::make_shared<tcp::socket>(std::move(s))]() mutable {
        HandshakeServer(std::move(*s), self->tls, self->options.handshake_timeout,
                        [self](std::unique_ptr<StreamOps> stream, std::string err) {
                          if (!stream) {
                            // This runs on the connection's thread, while accept errors are
                            // reported on the acceptor's, so on_reject must cope with calls from
                            // several threads.
                            if (self->on_reject) self->on_reject(err);
                            return;
                          }
                          auto c = NewConn(self->pool, std::move(stream));
                          if (self->on_accept) self->on_accept(std::move(c));
                        });
      });
    } else {
      auto* io = &static_cast<asio::io_context&>(s.get_executor().context());
      auto conn = NewConn(pool, PlainStream(std::move(s)));
      // Posted so that on_accept runs on the connection's I/O thread, as it does after a TLS
      // handshake. With several threads, calls for different connections can overlap.
      asio::post(*io, [self = shared_from_this(), conn] {
        if (self->on_accept) self->on_accept(conn);
      });
    }
    Accept();
  }

  void End(const std::string& why) {
    if (on_end) on_end(why);
    on_accept = nullptr;
    on_end = nullptr;
    on_reject = nullptr;
  }

  // May be asked for more than once, by Close(), the Listener's destructor and the stopping pool.
  // Connections already accepted stay open.
  void CloseNow() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
};

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::shared_ptr<IoPool>& pool, const ListenOptions& o,
                                                         AcceptFn on_accept, EndFn on_end, RejectFn on_reject) {
  auto st = std::make_shared<State>();
  st->pool = pool->impl();
  st->options = o;
  st->on_accept = std::move(on_accept);
  st->on_end = std::move(on_end);
  st->on_reject = std::move(on_reject);
  // Port 0 lets the system choose a free one, which Port() then reports.
  std::string port = o.port.empty() ? "0" : o.port;
  std::string shown = JoinHostPort(o.host, o.port);
  // Loaded before any socket is opened, so a bad certificate or key fails without taking the port.
  if (o.tls) {
    auto ctx = ServerContext(o.cert_file, o.key_file, o.insecure);
    if (!ctx) return std::unexpected(ctx.error());
    st->tls = *ctx;
  }
  asio::io_context& io = st->pool->Next();
  boost::system::error_code ec;
  tcp::endpoint ep;
  std::string host = o.host.empty() ? "0.0.0.0" : o.host;
  // A literal address needs no lookup; anything else goes to the resolver below, which also
  // accepts service names as the port.
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    uint64_t p = 0;
    for (char ch : port) {
      // Checking p before each step keeps it from overflowing: it can reach 655359 at most. For
      // "65536" the loop ends with p at 65536, and the check after it refuses the port.
      if (ch < '0' || ch > '9' || p > 65535) return base::Fail(fmt::format("listen tcp {}: unknown port", shown));
      p = p * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (p > 65535) return base::Fail(fmt::format("listen tcp {}: invalid port", shown));
    ep = tcp::endpoint(addr, static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) {
      return base::Fail(fmt::format("listen tcp {}: lookup {}: {}", shown, host, ec ? Reason(ec) : "no such host"));
    }
    // Only the first address found is bound, even when the name has several.
    ep = results.begin()->endpoint();
  }
  st->acceptor = std::make_unique<tcp::acceptor>(io);
  st->acceptor->open(ep.protocol(), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (!ec) st->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor->bind(ep, ec);
  // The error number goes with the text: callers tell a taken port by it, not by the wording.
  auto failed = [&](std::string_view op) {
    std::string text = fmt::format("listen tcp {}: {}: {}", shown, op, Reason(ec));
    if (ec.category() != boost::system::system_category()) return base::Fail(std::move(text));
    return base::Fail(base::Error::System(std::move(text), ec.value()));
  };
  // A failure to open the socket or to set the option is reported as "bind" too, because each step
  // is skipped once ec is set.
  if (ec) return failed("bind");
  st->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  st->local = st->acceptor->local_endpoint(ec);
  std::weak_ptr<State> weak = st;
  st->reg = st->pool->Register([weak] {
    // `closed` is a plain bool that belongs to the acceptor's thread, so the closer, which runs
    // wherever the pool is destroyed, only posts there.
    if (auto s = weak.lock()) asio::post(s->acceptor->get_executor(), [s] { s->CloseNow(); });
  });
  if (st->reg == 0) return base::Fail(fmt::format("listen tcp {}: the I/O pool is stopped", shown));
  // The first accept comes after registration, so a stopped pool is noticed before any connection
  // is taken.
  asio::post(io, [st] { st->Accept(); });
  return std::unique_ptr<Listener>(new Listener(st));
}

Listener::~Listener() {
  // Close() only posts, and the state lives on until the pending handlers are done. Callbacks can
  // still run after this destructor returns, so what they refer to must live longer than the
  // Listener.
  Close();
  state_->pool->Unregister(state_->reg);
}

std::string Listener::LocalAddress() const {
  auto a = state_->local.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), state_->local.port())
                   : fmt::format("{}:{}", a.to_string(), state_->local.port());
}

uint16_t Listener::Port() const { return state_->local.port(); }

void Listener::Close() {
  asio::post(state_->acceptor->get_executor(), [s = state_] { s->CloseNow(); });
}

// ---- Dial ----

base::Result<std::shared_ptr<Conn>> Dial(const std::shared_ptr<IoPool>& pool, const std::string& host,
                                         const std::string& port, base::Duration timeout) {
  const std::string shown = JoinHostPort(host, port);
  auto impl = pool->impl();
  asio::io_context& io = impl->Next();
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Looks up IPv4 addresses only and blocks the calling thread. The timeout starts later, with the
  // connect.
  auto results = resolver.resolve(tcp::v4(), host, port, ec);
  if (ec || results.empty()) {
    return base::Fail(fmt::format("dial tcp {}: lookup {}: {}", shown, host, ec ? Reason(ec) : "no such host"));
  }
  auto socket = std::make_shared<tcp::socket>(io);
  auto timer = std::make_shared<asio::steady_timer>(io);
  auto done = std::make_shared<std::promise<std::string>>();
  // The caller blocks on this until the connect ends, so Dial must not run on the thread of the
  // chosen context.
  auto fut = done->get_future();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::post(io, [=] {
    if (timeout.ns > 0) {
      timer->expires_after(timeout.Chrono());
      timer->async_wait([socket, timed_out](const boost::system::error_code& e) {
        if (e) return;
        *timed_out = true;
        boost::system::error_code ignored;
        // Closing the socket makes the pending connect fail and keeps it from trying further
        // addresses, so one timeout covers them all. The flag then turns the abort into "i/o
        // timeout".
        socket->close(ignored);
      });
    }
    asio::async_connect(*socket, results, [=](const boost::system::error_code& e, const tcp::endpoint&) {
      timer->cancel();
      // An empty string means success.
      done->set_value(e ? (*timed_out ? std::string("i/o timeout") : Reason(e)) : std::string());
    });
  });
  std::string err;
  try {
    err = fut.get();
  } catch (const std::future_error&) {
    err = "the I/O pool is stopped";
  }
  if (!err.empty()) return base::Fail(fmt::format("dial tcp {}: {}", shown, err));
  // The socket is moved out of its shared holder, since the cancelled timer's handler may still
  // own that holder for a moment.
  return NewConn(impl, PlainStream(std::move(*socket)));
}

}  // namespace vaxo::platform::net
