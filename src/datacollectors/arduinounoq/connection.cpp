// The connection: read loop, dispatch, calls, notifications and closing.
#include "datacollectors/arduinounoq/connection.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <optional>
#include <stop_token>

#include "rlog/rlog.h"

namespace vaxo::datacollectors::arduinounoq {

const Error ErrConnectionClosed = Error::Sentinel("connection closed");

namespace {

// Handlers run on this stack, so deep recursion or large local buffers in a handler have to fit in
// 256 KiB.
constexpr size_t kWorkerStack = 256 * 1024;

class rlogLogger final : public Logger {
 public:
  void Warn(std::string_view msg, const Attrs& attrs) override {
    rlog::Warning("arduinounoq.Connection", "{}{}", msg, join(attrs));
  }
  void Error(std::string_view msg, const Attrs& attrs) override {
    rlog::Error("arduinounoq.Connection", "{}{}", msg, join(attrs));
  }

 private:
  static std::string join(const Attrs& attrs) {
    std::string out;
    // Each pair brings its own leading space, so a message without attributes ends cleanly and one
    // with them reads "unexpected response (double answer or unsolicited) msgid=7".
    for (const auto& [k, v] : attrs) out += fmt::format(" {}={}", k, v);
    return out;
  }
};

// Error values are lists of a code and a text. The answer for a request without a handler has the
// same shape, with code 2.
Value closedError() { return Value(ValueList{Value(int64_t{4}), Value("connection closed")}); }

}  // namespace

std::shared_ptr<Logger> DefaultLogger() {
  static const auto logger = std::make_shared<rlogLogger>();
  return logger;
}

// Pending calls by id, in shards with a lock each, so callers and the read task rarely meet on one lock.
class Connection::PendingMap {
 public:
  // An id that is still pending would have its callback replaced. Ids come from a 32-bit counter,
  // so that takes a call left open through a full wrap.
  void Put(uint32_t id, ResponseCallback cb) {
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    s.calls.insert_or_assign(id, std::move(cb));
  }
  // Finding and removing happen under one lock, so of a response, a close and a failed send only
  // one gets the callback. It is returned rather than run here, which keeps user code outside the
  // lock.
  std::optional<ResponseCallback> Take(uint32_t id) {
    Shard& s = shard(id);
    std::lock_guard lock(s.mu);
    auto it = s.calls.find(id);
    if (it == s.calls.end()) return std::nullopt;
    ResponseCallback cb = std::move(it->second);
    s.calls.erase(it);
    return cb;
  }
  // Shards are emptied one after another, and the callbacks are left to the caller, who runs them
  // with no shard locked. A callback may therefore start another call.
  std::vector<std::pair<uint32_t, ResponseCallback>> TakeAll() {
    std::vector<std::pair<uint32_t, ResponseCallback>> out;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (auto& [id, cb] : s.calls) out.emplace_back(id, std::move(cb));
      s.calls.clear();
    }
    return out;
  }
  size_t Size() {
    size_t n = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.calls.size();
    }
    return n;
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint32_t, ResponseCallback> calls;
  };
  // Consecutive ids fall into different shards: with eight of them, id 7 goes to shard 7, id 8 to
  // shard 0 and id 9 to shard 1.
  Shard& shard(uint32_t id) { return shards_[id % shards_.size()]; }
  std::array<Shard, 8> shards_;
};

std::shared_ptr<Connection> Connection::New(std::shared_ptr<Stream> r, std::shared_ptr<Stream> w, Options options) {
  return std::make_shared<Connection>(std::move(r), std::move(w), options);
}

Connection::Connection(std::shared_ptr<Stream> r, std::shared_ptr<Stream> w, Options options)
    : reader_(r),
      enc_(w),
      dec_(r),
      logger_(DefaultLogger()),
      pending_(std::make_unique<PendingMap>()),
      done_(chan::Context::WithCancel(chan::Context::Background())),
      pool_({.name = "unoq-rpc", .threads = options.workers, .max_queued = options.max_queued,
             .stack_bytes = kWorkerStack, .lazy = true}) {
  closers_.push_back(r);
  // For a socket both sides are the same object, and listing it twice would close it twice.
  if (w != r) closers_.push_back(w);
}

Connection::~Connection() {
  (void)Close();
  pool_.Close(true);
  pool_.Join();
}

size_t Connection::Pending() { return pending_->Size(); }

base::Status Connection::Run() {
  rlog::Trace(5, "arduinounoq.Connection.Run", "Starting read loop");
  base::Status result = base::Ok();
  while (true) {
    auto m = dec_.Decode();
    if (m) {
      rlog::Trace(5, "arduinounoq.Connection.Run", "Decoded message of type: {}", KindName(*m));
      dispatch(std::move(*m));
      continue;
    }
    const Error& err = m.error();
    // The closed signal is checked first because a close from this side can make the decoder fail
    // with some other error, which must not be reported as a failure.
    if (done_.Done() || err.Is(ErrEOF) || err.Is(ErrClosed)) break;
    // A recoverable error costs one message, and the loop goes on with the next. Other errors end
    // the loop and become its result.
    if (err.Is(ErrRecoverable)) {
      logger_->Warn("protocol error (skipping)", {{"error", err.Text()}});
      continue;
    }
    result = std::unexpected(err);
    break;
  }
  (void)Close();
  // Handlers still queued or running finish before the loop returns; none outlives it.
  pool_.Close();
  // The connection is already closed at this point, which wakes a handler waiting in Call. Joining
  // before the close could wait forever for an answer that this loop no longer reads.
  pool_.Join();
  return result;
}

void Connection::dispatch(Message m) {
  if (auto* req = std::get_if<Request>(&m)) {
    rlog::Trace(5, "arduinounoq.Connection.dispatch", "Received Request: {}", req->Method);
    // Built before the method name is moved into the task below, since the responder keeps its own
    // copy for the error log.
    ResponseSender respond = makeResponder(req->MsgID, req->Method);
    if (on_request_) {
      (void)pool_.Submit([h = on_request_, method = std::move(req->Method), params = std::move(req->Params),
                          respond] { h(method, params, respond); });
    } else {
      (void)pool_.Submit([respond, method = req->Method] {
        (void)respond(Value(), Value(ValueList{Value(int64_t{2}), Value("method not implemented: " + method)}));
      });
    }
    return;
  }
  if (auto* n = std::get_if<Notification>(&m)) {
    rlog::Trace(5, "arduinounoq.Connection.dispatch", "Received Notification: {}", n->Method);
    // Without a handler a notification is dropped silently, as its sender expects no answer.
    if (on_notification_) {
      (void)pool_.Submit([h = on_notification_, method = std::move(n->Method), params = std::move(n->Params)] {
        h(method, params);
      });
    }
    return;
  }
  if (auto* resp = std::get_if<Response>(&m)) {
    rlog::Trace(5, "arduinounoq.Connection.dispatch", "Received Response for MsgID: {}", resp->MsgID);
    // The callback runs right here on the read task, so nothing more is decoded until it returns.
    // Taking the entry out means a second answer to the same id ends in the warning below.
    if (auto cb = pending_->Take(resp->MsgID)) {
      (*cb)(*resp);
    } else {
      logger_->Warn("unexpected response (double answer or unsolicited)", {{"msgid", std::to_string(resp->MsgID)}});
    }
  }
}

ResponseSender Connection::makeResponder(uint32_t id, const std::string& method) {
  // A handler may keep the responder for later. The weak reference stops it from keeping the
  // connection alive, and once the connection is gone it returns "connection closed".
  std::weak_ptr<Connection> weak = weak_from_this();
  return [weak, id, method](const Value& result, const Value& error) -> base::Status {
    auto self = weak.lock();
    if (!self) return std::unexpected(ErrConnectionClosed);
    // The order changes here: the responder takes the result first and the error second, while
    // Response holds the error before the result.
    auto st = self->enc_.EncodeResponse(Response{id, error, result});
    if (!st) {
      self->logger_->Error("failed to send response, closing connection",
                           {{"method", method}, {"error", st.error().Text()}});
      (void)self->Close();
    }
    return st;
  };
}

Result<Value> Connection::Call(const chan::Context& ctx, const std::string& method, ValueList params,
                               RPCError* rpc_error) {
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Response> answer;
  };
  // Shared with the callback, which may still run after this call has given up and returned.
  auto slot = std::make_shared<Slot>();
  const uint32_t id = nextID();
  // Registered before the request is sent, because the answer can arrive on the read task before
  // EncodeRequest has returned.
  pending_->Put(id, [slot](const Response& r) {
    {
      std::lock_guard lock(slot->mu);
      if (!slot->answer) slot->answer = r;
    }
    slot->cv.notify_all();
  });
  if (auto st = enc_.EncodeRequest(Request{id, method, std::move(params)}); !st) {
    (void)pending_->Take(id);
    return std::unexpected(st.error());
  }
  auto wake = [&slot] {
    // Taking the lock keeps the notification from falling between the waiter's check of its
    // condition and its sleep, where it would be lost.
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  };
  // Both callbacks are set up before slot->mu is locked. If a stop was already requested, the
  // constructor runs wake at once on this thread, and that would deadlock on a held lock.
  std::stop_callback on_ctx(ctx.StopToken(), wake);
  std::stop_callback on_close(done_.StopToken(), wake);
  std::optional<Response> answer;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->answer.has_value() || done_.Done() || ctx.Done(); });
    answer = std::move(slot->answer);
  }
  // An answer that has arrived wins over a close or a cancelled context noticed at the same
  // moment.
  if (!answer) {
    if (done_.Done()) return std::unexpected(ErrConnectionClosed);
    (void)pending_->Take(id);
    // The pending entry is gone by now, so an answer that comes later is logged as unexpected and
    // ignored.
    return std::unexpected(ctx.Err().value_or(chan::Canceled()));
  }
  if (answer->Error.IsNull()) return std::move(answer->Result);
  RPCError rpc{answer->Error};
  if (rpc_error != nullptr) *rpc_error = rpc;
  return std::unexpected(Error(rpc.Error(), ErrRPC));
}

base::Status Connection::CallAsync(const std::string& method, ValueList params, ResponseCallback cb) {
  const uint32_t id = nextID();
  pending_->Put(id, std::move(cb));
  // When the send fails the caller gets the error as the return value, and the callback is dropped
  // unless a concurrent Close has already taken it.
  if (auto st = enc_.EncodeRequest(Request{id, method, std::move(params)}); !st) {
    (void)pending_->Take(id);
    return st;
  }
  return base::Ok();
}

base::Status Connection::Notify(const std::string& method, ValueList params) {
  return enc_.EncodeNotification(Notification{method, std::move(params)});
}

base::Status Connection::Close() {
  if (closed_.exchange(true)) return base::Ok();
  // Raised before the streams are closed, so that a read failing because of the close already
  // finds the signal set in Run.
  done_.Cancel();
  base::Status first = base::Ok();
  for (const auto& c : closers_) {
    auto st = c->Close();
    // The remaining streams are closed even after a failure, and the first error is the one
    // returned.
    if (!st && first) first = st;
  }
  // These callbacks run on the closing thread, after the streams are closed.
  for (auto& [id, cb] : pending_->TakeAll()) cb(Response{id, closedError(), Value()});
  return first;
}

// ---- Client ----

ClientOption WithNotificationHandler(NotificationHandler h) {
  return [h = std::move(h)](Client& c) { c.Conn()->OnNotification(h); };
}

std::shared_ptr<Client> Client::NewClient(std::shared_ptr<Stream> stream, const std::vector<ClientOption>& options) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client(Connection::New(stream, stream)));
  for (const auto& opt : options) opt(*c);
  return c;
}

Result<std::shared_ptr<Client>> Client::Dial(std::string_view network, std::string_view address,
                                             const std::vector<ClientOption>& options) {
  auto stream = DialStream(network, address);
  if (!stream) return std::unexpected(stream.error());
  auto c = NewClient(*stream, options);
  // The task gets a plain pointer because a shared one would keep the client alive from its own
  // read loop. It stays valid since the destructor waits for the task.
  Client* raw = c.get();
  // The read loop's error is not reported anywhere: the collector learns of nothing after start.
  c->reader_ = chan::Task::Start("unoq-rpc-read", [raw](std::stop_token) { (void)raw->Run(); });
  return c;
}

Client::~Client() {
  (void)conn_->Close();
  reader_ = chan::Task();  // waits for the read loop, which ends on the close
}

base::Status Client::Run() {
  connected_ = true;
  auto st = conn_->Run();
  // Connection::Run returns only after its workers have finished, so Connected can still be true
  // for a while after the closed signal.
  connected_ = false;
  return st;
}

base::Status Client::Register(const chan::Context& ctx, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto r = conn_->Call(ctx, "$/register", ValueList{Value(name)});
    // Names accepted before the failure are not withdrawn: if the second of three is refused, the
    // first has been registered and the third is never sent.
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Status Client::Reset(const chan::Context& ctx) {
  auto r = conn_->Call(ctx, "$/reset", ValueList{});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace vaxo::datacollectors::arduinounoq
