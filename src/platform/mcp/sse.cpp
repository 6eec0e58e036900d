#include "platform/mcp/sse.h"

#include <openssl/rand.h>

#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "platform/chan/pool.h"
#include "platform/json/codec.h"

namespace vaxo::platform::mcp {

namespace {

struct Session {
  std::string id;
  std::shared_ptr<Server> server;
  std::shared_ptr<http::Stream> stream;
  uint64_t subscription = 0;

  std::mutex mu;  // guards the fields below
  std::deque<base::Value> queue;
  bool scheduled = false;  // a job for it is queued on the workers or running
};

// How long a reply waits for a slow client to make room on its stream.
constexpr base::Duration kRoomWait = base::Duration::Seconds(10);

std::string NewSessionID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// Writes one event and sends it; false when the stream has ended.
bool SendEvent(http::Stream& stream, std::string_view event, std::string_view data) {
  std::string text;
  text.reserve(data.size() + event.size() + 16);
  text.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return stream.Write(text) && stream.Flush();
}

http::Response PlainError(int status, std::string_view text) {
  return http::Text(status, std::string(text) + "\n");
}

}  // namespace

// Lock order: Impl::mu before Session::mu.
struct SSEHandler::Impl : std::enable_shared_from_this<SSEHandler::Impl> {
  ServerFor server_for;
  SSEOptions options;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  bool closed = false;
  std::unique_ptr<chan::WorkerPool> workers;  // "mcp-sse-N", started as messages need them

  // Hands the session's messages to a worker; a session has at most one job (Session::scheduled).
  void Schedule(std::shared_ptr<Session> s) {
    if (!workers->TrySubmit([this, s] { Serve(s); })) {
      std::lock_guard lock(s->mu);  // closed: the messages are dropped
      s->queue.clear();
      s->scheduled = false;
    }
  }

  // A worker's job: the session's messages in order, one per turn while other sessions wait.
  void Serve(const std::shared_ptr<Session>& s) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closed) return;
      }
      base::Value message;
      {
        std::lock_guard lock(s->mu);
        if (s->queue.empty()) {
          s->scheduled = false;
          return;
        }
        message = std::move(s->queue.front());
        s->queue.pop_front();
      }
      std::optional<std::string> reply = s->server->HandleMessage(message, options.max_reply_bytes);
      if (reply) {
        // A client still reading earlier answers gets a moment to make room before this one is queued:
        // answers that together pass the stream's bound would otherwise end the session.
        (void)s->stream->WaitRoom(reply->size() + 32, kRoomWait);
        (void)SendEvent(*s->stream, "message", *reply);
      }
      if (workers->Queued() > 0) {
        // Other sessions wait for a worker: this one goes behind them, so a busy session does not
        // starve the others.
        bool again = false;
        {
          std::lock_guard lock(s->mu);
          again = !s->queue.empty();
          if (!again) s->scheduled = false;
        }
        if (again) Schedule(s);
        return;
      }
    }
  }

  void Remove(const std::string& id) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      s = std::move(it->second);
      sessions.erase(it);
    }
    s->server->Unsubscribe(s->subscription);
  }

  http::Response Open(http::Request& req) {
    {
      std::lock_guard lock(mu);
      if (closed) return PlainError(503, "server is shutting down");
    }
    std::shared_ptr<Server> server = server_for(req);
    if (!server) return PlainError(500, "no server for this session");
    std::string endpoint = req.path + "?sessionid=";
    std::weak_ptr<Impl> weak = weak_from_this();
    return http::EventStream([weak, server, endpoint](std::shared_ptr<http::Stream> stream) {
      auto self = weak.lock();
      if (!self) return stream->Close();
      auto s = std::make_shared<Session>();
      s->id = NewSessionID();
      s->server = server;
      s->stream = stream;
      if (s->id.empty()) return stream->Close();
      {
        std::lock_guard lock(self->mu);
        if (self->closed) return stream->Close();
        self->sessions[s->id] = s;
      }
      std::weak_ptr<http::Stream> ws = stream;
      s->subscription = server->Subscribe([ws](const std::string& note) {
        if (auto st = ws.lock()) (void)SendEvent(*st, "message", note);
      });
      (void)SendEvent(*stream, "endpoint", endpoint + s->id);
      std::string id = s->id;
      stream->OnClose([weak, id] {
        if (auto self = weak.lock()) self->Remove(id);
      });
    });
  }

  http::Response Post(http::Request& req) {
    std::string id = req.Query("sessionid");
    if (id.empty()) return PlainError(400, "sessionid must be provided");
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it != sessions.end()) s = it->second;
    }
    if (!s) return PlainError(404, "session not found");
    auto message = json::Decode(req.body, {.max_depth = 64, .max_bytes = 0, .keep_integers = true});
    if (!message || !message->IsMap()) return PlainError(400, "failed to parse body");
    bool schedule = false;
    {
      std::lock_guard lock(s->mu);
      if (s->queue.size() >= options.queue_capacity) return PlainError(503, "session queue is full");
      s->queue.push_back(std::move(*message));
      if (!s->scheduled) schedule = s->scheduled = true;
    }
    if (schedule) Schedule(std::move(s));
    return http::NoContent(202);
  }
};

SSEHandler::SSEHandler(ServerFor server_for, SSEOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->server_for = std::move(server_for);
  impl_->options = options;
  // Tools parse outside input and may run expressions: the deep stack. A session has at most one job
  // queued, so the sessions bound the queue.
  impl_->workers = std::make_unique<chan::WorkerPool>(chan::WorkerPool::Options{
      .name = "mcp-sse",
      .threads = options.workers < 1 ? 1 : options.workers,
      .max_queued = std::numeric_limits<size_t>::max(),
      .stack_bytes = chan::kDeepStack,
      .lazy = true,
      .idle_exit = std::chrono::seconds(30)});
}

SSEHandler::~SSEHandler() { Close(); }

http::Response SSEHandler::Handle(http::Request& req) {
  if (req.method == "GET") return impl_->Open(req);
  if (req.method == "POST") return impl_->Post(req);
  return PlainError(405, "invalid method");
}

size_t SSEHandler::SessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void SSEHandler::Close() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [id, s] : impl_->sessions) open.push_back(s);
  }
  for (auto& s : open) s->stream->Close();
  // The queued jobs are dropped; the messages being handled finish.
  impl_->workers->Close(/*drop_queued=*/true);
  impl_->workers->Join();
}

}  // namespace vaxo::platform::mcp
