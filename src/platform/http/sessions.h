// The connection loop (session_serve.h) and the connections taken over by a long-lived answer: streamed
// bodies (stream.cpp) and WebSocket connections (websocket_run.h). Internal to the http package; each
// runs on the connection's strand and returns when the connection is done with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/base/time.h"
#include "platform/http/internal.h"
#include "platform/http/static.h"
#include "platform/http/websocket.h"

namespace vaxo::platform::http {

using PlainStream = beast::basic_stream<asio::ip::tcp, Strand>;
using TlsStream = beast::ssl_stream<PlainStream>;
using BeastRequest = beast::http::request<beast::http::string_body>;

inline int64_t NowUnix() { return vaxo::platform::base::Time::NowUTC().UnixSec(); }

// Fills the header of an answer from `res`; the caller sets the body framing.
template <class Body>
void FillHeader(beast::http::response<Body>& out, const Response& res, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  if (auto reason = StatusText(res.status); !reason.empty()) out.reason(beast::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : res.headers) {
    auto field = beast::http::string_to_field(name);
    if (field == beast::http::field::content_length || field == beast::http::field::transfer_encoding ||
        field == beast::http::field::connection) {
      continue;
    }
    out.insert(name, value);
  }
  if (!res.headers.Has("Date")) out.set(beast::http::field::date, FormatHTTPDate(NowUnix()));
  out.keep_alive(keep_alive);
}

inline bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

// Writes into *out (cleared first) the status line and header of an in-memory answer, as FillHeader
// would with the body framing added: a Content-Type guessed from the body when it has none and the body
// is sent, and the Content-Length for every status that has a body. Fields whose name or value holds a
// line break are left out: they would end the header early and start what they carry as a new one.
// Returns whether the body follows (not for HEAD, an empty body or a status without one).
bool AnswerHead(std::string* out, const Response& res, unsigned version, bool head, bool keep_alive);

inline auto Redirect(boost::system::error_code& ec) { return asio::redirect_error(kUseTask, ec); }

// Wakes a coroutine that waits on a connection's strand. Notifier() may be called from any thread;
// Wait only on the strand. The waiter looks at its state again after every Wait; a Wait may also return
// without a new notification.
class Wakeup {
 public:
  explicit Wakeup(Strand ex)
      : ex_(ex), timer_(std::make_shared<Timer>(ex)), signaled_(std::make_shared<std::atomic<bool>>(false)) {}
  // A notice is kept until the next Wait takes it: one given while the waiting task is busy elsewhere (in
  // the middle of a write, say) is not lost, and that Wait returns at once.
  std::function<void()> Notifier() const {
    return [ex = ex_, w = std::weak_ptr<Timer>(timer_), s = signaled_] {
      s->store(true);
      asio::post(ex, [w] {
        if (auto t = w.lock()) t->cancel();
      });
    };
  }
  Task<void> Wait() {
    if (signaled_->exchange(false)) co_return;
    boost::system::error_code ec;
    timer_->expires_at(Timer::time_point::max());
    co_await timer_->async_wait(Redirect(ec));
    // The caller looks at the state after this; what was notified before it is seen then.
    signaled_->store(false);
  }

 private:
  Strand ex_;
  std::shared_ptr<Timer> timer_;
  std::shared_ptr<std::atomic<bool>> signaled_;
};

// Serves one connection until it ends. Defined in session_serve.h and instantiated once per stream kind,
// in session_plain.cpp and session_tls.cpp, so that no file compiles both.
template <class Stream>
Task<void> Serve(std::shared_ptr<Server::State> st, std::shared_ptr<Conn> conn, Stream stream, std::string remote);
extern template Task<void> Serve(std::shared_ptr<Server::State>, std::shared_ptr<Conn>, PlainStream, std::string);
extern template Task<void> Serve(std::shared_ptr<Server::State>, std::shared_ptr<Conn>, TlsStream, std::string);

// Writes the header of `res`, starts its stream function on the workers and sends what it writes as
// chunks until the stream is closed, the client goes away or the server stops.
Task<void> RunStream(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, PlainStream& stream,
                     unsigned version, bool head, Response& res);
Task<void> RunStream(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, TlsStream& stream,
                     unsigned version, bool head, Response& res);

// Finishes the WebSocket handshake for `req` and runs the connection until it closes.
Task<void> RunWebSocket(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, PlainStream& stream,
                        BeastRequest& req, const std::shared_ptr<const WebSocketUpgrade>& up, const std::string& remote);
Task<void> RunWebSocket(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, TlsStream& stream,
                        BeastRequest& req, const std::shared_ptr<const WebSocketUpgrade>& up, const std::string& remote);

}  // namespace vaxo::platform::http
