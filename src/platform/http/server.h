// The HTTP(S) server: listens on one address, reads HTTP/1.1 requests (keep-alive), runs the handler
// on a worker pool and writes the answers.
//
// The sockets of any number of servers are driven by one Runtime: a few Asio I/O contexts, each run by
// one thread (its own, or the owner's context) plus a bounded pool of worker threads for the handlers.
// Each connection stays on one context, so its I/O never runs on two threads at once.
// Handlers run on the I/O threads only when the server allows it (`inline_routes`) and the handler asks
// for it (Router::Inline), so a handler that blocks delays only its own request.
//
//   auto runtime = http::Runtime::Create({.io_threads = 1, .worker_threads = 4});
//   auto router = std::make_shared<http::Router>();
//   router->GET("/isalive", IsAlive);
//   http::ServerOptions opts;
//   opts.address = ":9123";
//   opts.runtime = runtime;
//   auto server = http::Server::Listen(opts, http::Router::AsHandler(router));
//   if (!server) return server.error();          // address in use, unreadable key pair, ...
//   ...
//   (*server)->Stop(base::Duration::Seconds(10));  // graceful part bounded, then every socket closed
//
// Limits: a request whose header passes `max_header_bytes` is answered 431, one whose body passes
// `max_body_bytes` 413 (both as {"message":...}, then the connection is closed); a client that does not
// send its whole header within `header_timeout` (for the first request counted from the accept), or its
// body within `read_timeout`, is disconnected, as is a keep-alive connection idle for `idle_timeout`.
// A client address holds at most `max_connections_per_client` connections: its next ones are closed at
// once, so that others are still served. Past `max_connections` in all, a new connection takes the place
// of the one that has waited longest for a request header, or is closed when none waits. A connection
// accepted while the process is within `descriptor_reserve` descriptors of its limit is closed at once.
// The bodies of the requests a server holds at once (from their header to the end of their answer) add
// up to at most `max_body_bytes_in_flight`: a request whose body does not fit beside the others is
// answered 503 with "Retry-After: 1" before its body is read, and after a big body the allocator is
// asked to give free memory back to the system.
//
// Server and Runtime are safe to use from any thread, except that Stop and the destructors block and
// must not be called on an I/O thread (they may be called from a handler, which runs on a worker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/descriptors.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/http/message.h"

namespace boost::asio {
class io_context;
}

namespace vaxo::platform::http {

class Runtime {
 public:
  struct Options {
    int io_threads = 1;      // I/O contexts, one thread each (when the runtime owns them)
    int worker_threads = 4;  // threads running handlers, file reads and stream starts
  };

  // A runtime that owns `io_threads` I/O contexts and runs each on a thread of its own: the first from
  // the start, each other one from the first connection a server hands to it.
  static std::shared_ptr<Runtime> Create(Options options);
  // The I/O threads for a server that shares the machine with its own data path: half the cores this
  // process may run on (its CPU affinity), at least 1 and at most 4 (1 on a two-core board, 2 on four).
  static int IoThreadsForCores();
  // A runtime on the owner's I/O context, which the owner runs on exactly one thread (and keeps alive
  // longer than this runtime); only the worker pool is owned.
  static std::shared_ptr<Runtime> WithContext(boost::asio::io_context& io, Options options);

  // Joins the worker threads (waiting for running handlers) and, when owned, stops and joins the
  // I/O threads. Servers using the runtime must be stopped first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first (or the owner's) I/O context: listeners and name lookups use it.
  boost::asio::io_context& Context();

  // Internal to the http package.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  // "host:port", ":port", "[v6addr]:port"; an empty host listens on every address (IPv6 and IPv4);
  // port 0 picks a free port (see Server::Port).
  std::string address = ":0";
  // Both set: serve HTTPS with this PEM certificate (chain) and private key.
  std::string cert_file;
  std::string key_file;
  // HTTPS only: the PEM certificates client certificates are verified against (empty: the system's),
  // and whether every client must present a certificate that verifies.
  std::string client_ca_file;
  bool verify_client = false;
  // HTTPS only: the device profile of platform/tls (devices' WebSocket connections) instead of the
  // strict one.
  bool device_tls = false;

  size_t max_header_bytes = 1u << 20;
  size_t max_body_bytes = 32u << 20;
  size_t max_body_bytes_in_flight = 40u << 20;  // one body of the largest size, and small ones beside it
  size_t max_connections = 512;
  size_t max_connections_per_client = 64;
  int64_t descriptor_reserve = base::ServiceDescriptorReserve();
  base::Duration header_timeout = base::Duration::Seconds(10);
  base::Duration read_timeout = base::Duration::Seconds(300);   // the whole request
  base::Duration write_timeout = base::Duration::Seconds(300);  // each answer (not streams)
  base::Duration idle_timeout = base::Duration::Seconds(120);   // between keep-alive requests

  // Call the handler first on the I/O thread, with Request::on_io_thread set, and on a worker only when
  // it answers ToWorkers(): for a handler made by Router::AsHandler, whose Inline routes answer there
  // (and every other route ToWorkers() at once). It saves a request the hand-off to a worker and back.
  // What runs there must not block, nor call Stop.
  bool inline_routes = false;

  // The threads to run on; null makes a runtime of default size for this server alone.
  std::shared_ptr<Runtime> runtime;
  // Receives the server's own failures (accept errors, failed TLS handshakes, a handler that threw
  // past every middleware). Called on I/O or worker threads; must not block. Null: dropped.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  // Binds the address, loads the key pair when given, and starts serving `handler`. Errors: an address
  // that does not parse or resolve, a port in use, an unreadable certificate or key.
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);

  // Stops (with a bound of 5 seconds) when not stopped yet.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  uint16_t Port() const;
  // "host:port" as bound ("127.0.0.1:9123", "[::]:9123").
  std::string LocalAddress() const;
  bool TLS() const;

  // Closes the listener and every idle connection, ends streams and WebSocket connections, and lets
  // requests in progress finish and send their answers until `bound` has passed; then closes every
  // remaining connection. Returns an error when requests were still running at the bound (their
  // handlers go on on the workers, but their answers are not sent). Later calls return at once.
  base::Status Stop(base::Duration bound);

  // Internal to the http package.
  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vaxo::platform::http
