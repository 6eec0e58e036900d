// One MessagePack-RPC peer over one stream (Connection), and the router client built on it (Client).
//
// A Connection sends requests and notifications, matches responses to the calls that wait for them, and
// hands incoming requests and notifications to handlers. Its read loop (Run) decodes one message at a
// time: responses run their call's callback on the read task; incoming requests and notifications go to
// a small bounded pool of worker threads owned by the connection (handlers run concurrently and in no
// particular order; when every worker is busy and the pool's queue is full the read loop waits). Run
// returns only after the workers have finished, so no handler outlives it.
//
// A Client dials a socket, runs the connection's read loop on a task of its own and offers the router
// calls "$/register" and "$/reset".
//
// Thread safety: Call, CallAsync, Notify and Close may be called from any thread at once. Handlers and
// the logger are set before Run starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datacollectors/arduinounoq/messages.h"
#include "platform/chan/context.h"
#include "platform/chan/pool.h"
#include "platform/chan/task.h"

namespace vaxo::datacollectors::arduinounoq {

namespace chan = platform::chan;

// Leveled diagnostics with key-value attributes. The default writes to the server's log.
class Logger {
 public:
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  virtual ~Logger() = default;
  virtual void Warn(std::string_view msg, const Attrs& attrs) = 0;
  virtual void Error(std::string_view msg, const Attrs& attrs) = 0;
};
// The process's logging facility ("<msg> key=value ..." as a warning or an error).
std::shared_ptr<Logger> DefaultLogger();

using NotificationHandler = std::function<void(const std::string& method, const ValueList& params)>;
// Sends the response of one request: (result, error value); the write's error, if any.
using ResponseSender = std::function<base::Status(const Value& result, const Value& error)>;
using RequestHandler =
    std::function<void(const std::string& method, const ValueList& params, const ResponseSender& respond)>;
using ResponseCallback = std::function<void(const Response&)>;

// The error of a call whose connection closed before it was answered.
extern const Error ErrConnectionClosed;  // "connection closed"

// How a connection runs the handlers of incoming requests and notifications.
struct ConnectionOptions {
  int workers = 2;         // threads, started as work arrives
  size_t max_queued = 64;  // incoming messages waiting for a worker
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Options = ConnectionOptions;

  // Reading and writing side (the same object for a socket: it is closed once). Nothing is read until
  // Run.
  static std::shared_ptr<Connection> New(std::shared_ptr<Stream> r, std::shared_ptr<Stream> w,
                                         Options options = {});
  Connection(std::shared_ptr<Stream> r, std::shared_ptr<Stream> w, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetLogger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }
  void OnRequest(RequestHandler h) { on_request_ = std::move(h); }
  void OnNotification(NotificationHandler h) { on_notification_ = std::move(h); }

  // The read loop. Returns when the connection ends: no error for the end of the stream or a close from
  // this side; the codec's or the stream's error otherwise. Always closes the connection on the way out.
  base::Status Run();

  // Sends a request and waits for its answer, the connection's close or `ctx`. The result on success;
  // "connection closed"; the context's error; or, for an error answer, an error whose text is the
  // RPCError's (Is(ErrRPC)), the RPCError itself in *rpc_error when given.
  Result<Value> Call(const chan::Context& ctx, const std::string& method, ValueList params = {},
                     RPCError* rpc_error = nullptr);
  // Sends a request; `cb` later receives the Response on the read task (or on the task that closes the
  // connection) and must not block.
  base::Status CallAsync(const std::string& method, ValueList params, ResponseCallback cb);
  base::Status Notify(const std::string& method, ValueList params = {});

  // Raises the closed signal, closes the stream and fails every pending call with [4, "connection
  // closed"]. Done once: the first call returns the close error, later calls no error.
  base::Status Close();
  // The closed signal: done once the connection has closed.
  const chan::Context& Done() const { return done_; }

  // Calls still waiting for an answer (tests).
  size_t Pending();

 private:
  class PendingMap;
  void dispatch(Message m);
  ResponseSender makeResponder(uint32_t id, const std::string& method);
  uint32_t nextID() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  std::shared_ptr<Stream> reader_;
  std::vector<std::shared_ptr<Stream>> closers_;
  Encoder enc_;
  Decoder dec_;
  std::shared_ptr<Logger> logger_;
  std::atomic<uint32_t> next_id_{0};
  std::unique_ptr<PendingMap> pending_;
  RequestHandler on_request_;
  NotificationHandler on_notification_;
  chan::Context done_;
  std::atomic<bool> closed_{false};
  chan::WorkerPool pool_;
};

class Client;
// An option of NewClient and Dial, applied before the read loop starts.
using ClientOption = std::function<void(Client&)>;
ClientOption WithNotificationHandler(NotificationHandler h);

class Client {
 public:
  // Dials `address` over `network` and starts the read loop on a task of its own. The dial's error, and
  // no client, on failure.
  static Result<std::shared_ptr<Client>> Dial(std::string_view network, std::string_view address,
                                              const std::vector<ClientOption>& options = {});
  // A client over a connected stream; its read loop is not started (call Run).
  static std::shared_ptr<Client> NewClient(std::shared_ptr<Stream> stream,
                                           const std::vector<ClientOption>& options = {});
  // Closes the connection and waits for the read task.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets Connected while the read loop runs; returns its result.
  base::Status Run();
  base::Status Close() { return conn_->Close(); }
  const chan::Context& Done() const { return conn_->Done(); }
  Result<Value> Call(const chan::Context& ctx, const std::string& method, ValueList params = {}) {
    return conn_->Call(ctx, method, std::move(params));
  }
  base::Status Notify(const std::string& method, ValueList params = {}) {
    return conn_->Notify(method, std::move(params));
  }

  // "$/register" with each name in turn, under the one context; stops at the first error.
  base::Status Register(const chan::Context& ctx, const std::vector<std::string>& names);
  // "$/reset" with empty params.
  base::Status Reset(const chan::Context& ctx);

  bool Connected() const { return connected_; }
  const std::shared_ptr<Connection>& Conn() const { return conn_; }

 private:
  explicit Client(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::shared_ptr<Connection> conn_;
  std::atomic<bool> connected_{false};
  chan::Task reader_;  // the read loop started by Dial
};

}  // namespace vaxo::datacollectors::arduinounoq
