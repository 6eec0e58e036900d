// TCP and TLS streams: listeners (plain, or TLS from PEM files), dialling with a time limit, and
// connections that read with a deadline, write in order with a deadline, and carry TCP keep-alive.
//
// Every socket lives on an IoPool: a few Asio I/O contexts, each run by one thread. A connection stays on
// one context, so its callbacks never run at the same time and need no lock of their own; there is no
// thread per connection. Callbacks run on the I/O threads and must not block: work that may wait (a
// queue that is full, a lock held for long) goes to the caller's own threads, which pause reading
// (return false from the data callback) and resume it later.
//
//   auto pool = net::IoPool::Create(2);
//   auto ln = net::Listener::Listen(pool, {.host = "127.0.0.1", .port = "0"},
//                                   [](std::shared_ptr<net::Conn> c) { ... c->StartReading(...); });
//   ...
//   (*ln)->Close();
//
// Error texts follow the system's lower-case form: "listen tcp 127.0.0.1:80: bind: address already in
// use", "dial tcp 10.0.0.1:502: connection refused", "i/o timeout"; a key pair that does not load reads
// "tls: cannot load certificate and key: ...".
//
// Public calls are safe from any thread. Dial blocks and must not be called on an I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/descriptors.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace boost::asio {
class io_context;
}

namespace vaxo::platform::net {

class IoPool {
 public:
  // `threads` I/O contexts, one thread each ("net-io-N", with the deep stack of the server's I/O threads).
  static std::shared_ptr<IoPool> Create(int threads);
  // A pool on the owner's I/O context (the server's one runtime), which the owner runs on exactly one
  // thread and keeps running until this pool is destroyed: the pool adds no thread.
  static std::shared_ptr<IoPool> On(boost::asio::io_context& io);
  // Closes every listener and connection of the pool, lets their callbacks finish (on the owner's
  // context: those queued by the closing, for up to 5 s) and joins the threads it owns.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  struct Impl;  // internal to the net package
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit IoPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The pool that the server's stream collectors use: the one start-up set, else one of two threads made
// on first use (tools, tests) and joined at exit. SetSharedPool(nullptr) drops start-up's pool (its owner
// destroys it).
void SetSharedPool(std::shared_ptr<IoPool> pool);
std::shared_ptr<IoPool> SharedPool();

// One connected stream.
class Conn {
 public:
  struct Reader {
    // Bytes that arrived (valid during the call). Return false to pause reading until Resume.
    std::function<bool(std::string_view)> data;
    // The read deadline passed without bytes; reading goes on with a fresh deadline.
    std::function<void()> deadline;
    // The stream ended, once: "" for the peer's orderly end, else the reason ("connection reset by
    // peer", "use of closed network connection" after Close, "i/o timeout" after a write deadline).
    std::function<void(const std::string&)> closed;
  };

  virtual ~Conn() = default;

  // Starts reading into a buffer of `buffer_size` bytes, allocated once. `deadline` <= 0: none. Once.
  virtual void StartReading(Reader reader, size_t buffer_size, base::Duration deadline) = 0;
  // Reading goes on after a pause.
  virtual void Resume() = 0;
  // Writes all of `data` after the earlier writes. A write not done within `deadline` (<= 0: no limit)
  // closes the connection. `done` runs on the I/O thread (may be empty).
  virtual void Write(std::string data, base::Duration deadline, std::function<void(base::Status)> done) = 0;
  // Write from a thread that is not an I/O thread, waiting for the result.
  base::Status WriteSync(std::string data, base::Duration deadline);
  // Runs `fn` on the connection's I/O thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Ends the connection: pending operations end, the closed callback runs (on the I/O thread). Any thread.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;

  virtual bool IsTLS() const = 0;
  // The peer's host ("192.0.2.1", an IPv6 address in brackets "[fe80::1]") and port.
  const std::string& RemoteHost() const { return remote_host_; }
  const std::string& RemotePort() const { return remote_port_; }
  std::string RemoteAddress() const { return remote_host_ + ":" + remote_port_; }
  // TCP keep-alive on or off; with `period` > 0 the idle time and the interval between probes.
  base::Status SetKeepAlive(bool on, base::Duration period = {});

 protected:
  int fd_ = -1;
  std::string remote_host_;
  std::string remote_port_;
};

struct ListenOptions {
  std::string host;  // an address ("0.0.0.0", "127.0.0.1", "::1") or a name; empty: every IPv4 address
  std::string port;  // empty or "0": the system picks one
  bool tls = false;
  std::string cert_file;  // PEM, with tls
  std::string key_file;
  bool insecure = false;  // kept for the peer check; no client certificate is asked for either way
  base::Duration handshake_timeout = base::Duration::Seconds(10);
  // A connection accepted while the process is within this many descriptors of its limit is closed at
  // once (and reported to the RejectFn), so that a flood of connections leaves room for the rest of
  // the process (see platform/base/descriptors.h).
  int64_t descriptor_reserve = base::CollectorDescriptorReserve();
};

class Listener {
 public:
  using AcceptFn = std::function<void(std::shared_ptr<Conn>)>;
  // The loop ended: the reason (after Close: "use of closed network connection").
  using EndFn = std::function<void(const std::string&)>;
  // One accepted connection failed before it became a Conn (a failed TLS handshake); the loop goes on.
  using RejectFn = std::function<void(const std::string&)>;

  static base::Result<std::unique_ptr<Listener>> Listen(const std::shared_ptr<IoPool>& pool, const ListenOptions& options,
                                                        AcceptFn on_accept, EndFn on_end = nullptr,
                                                        RejectFn on_reject = nullptr);
  ~Listener();  // closes
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "host:port" as bound ("127.0.0.1:9000", "[::1]:9000").
  std::string LocalAddress() const;
  uint16_t Port() const;
  // Stops accepting; connections already accepted stay. Any thread; returns at once.
  void Close();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Resolves host as IPv4 and connects within `timeout` (<= 0: the system's limit). A host with a colon
// (an IPv6 address) does not resolve. Blocks; not on an I/O thread.
base::Result<std::shared_ptr<Conn>> Dial(const std::shared_ptr<IoPool>& pool, const std::string& host,
                                         const std::string& port, base::Duration timeout);

// "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vaxo::platform::net
