// Asio and Beast plumbing shared by the server's source files. Internal to the http package: never
// include it from a public header (it is what keeps Boost out of them).
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/chan/pool.h"
#include "platform/http/server.h"

namespace vaxo::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Every connection lives on one I/O context that a single thread runs, so its handlers never run at the
// same time and need no strand (Boost 1.74's strands free their state while a handler that drops the
// last copy still runs; Beast's stream timers do exactly that when a connection ends). The executor
// type is spelled out everywhere rather than wrapped in asio::any_io_executor.
using Strand = asio::io_context::executor_type;
template <typename T>
using Task = asio::awaitable<T, Strand>;
inline constexpr asio::use_awaitable_t<Strand> kUseTask{};
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

struct Runtime::Impl {
  std::vector<asio::io_context*> ios;  // each run by one thread
  // Live connections on each context. Shared with the connections' leases, which may outlive the runtime.
  std::shared_ptr<std::atomic<int>[]> live;
  std::vector<std::unique_ptr<asio::io_context>> owned;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // "io-N", one per owned context. The first starts with the runtime, the others with the first
  // connection handed to their context, so that a server nobody connects to keeps one I/O thread.
  std::vector<chan::NamedThread> io_threads;
  std::unique_ptr<std::once_flag[]> io_started;
  std::unique_ptr<chan::WorkerPool> workers;  // "http-N", started as requests need them

  // Runs owned context `i` on its thread, unless it runs already.
  void StartIoThread(size_t i) {
    std::call_once(io_started[i], [this, i] {
      io_threads[i] = chan::NamedThread("io-" + std::to_string(i), chan::kDeepStack, [io = ios[i]] { io->run(); });
    });
  }
  // The context for a connection that has just arrived, counted on it until the lease is dropped: the one
  // with the fewest live connections, the first among equals. Connections that come one after another
  // stay on the first context; those open at once spread over all.
  size_t Pick(std::shared_ptr<void>* lease) {
    size_t best = 0;
    for (size_t i = 1; i < ios.size(); ++i) {
      if (live[i].load(std::memory_order_relaxed) < live[best].load(std::memory_order_relaxed)) best = i;
    }
    if (!owned.empty()) StartIoThread(best);
    live[best].fetch_add(1, std::memory_order_relaxed);
    *lease = std::shared_ptr<void>(nullptr, [live = live, best](void*) { live[best].fetch_sub(1, std::memory_order_relaxed); });
    return best;
  }
};

// What a connection is doing, as Stop needs to know it. Read and written on the connection's strand.
enum class Phase : uint8_t {
  Idle,     // waiting for the first byte of the next request: closed at once by Stop
  Reading,  // a request is being read, not yet handled: closed at once by Stop
  Active,   // a request is being handled or answered: given until the bound to finish
  Long,     // a stream or WebSocket: asked to end at once by Stop
};

struct Conn {
  Conn(Strand ex, asio::ip::address peer) : executor(std::move(ex)), client(std::move(peer)) {}
  Strand executor;  // the connection's context
  const asio::ip::address client;  // the peer's address, counted in Server::State::per_client
  // Since when (steady clock, ns) the connection has waited for a whole request header: from accept, or
  // from the end of the answer before; 0 while a request is handled or the connection is a stream. The
  // accept of a full server closes the connection that has waited longest. Written on the strand, read
  // under Server::State::mu.
  std::atomic<int64_t> waiting_since{0};
  // The rest is touched only on the strand.
  Phase phase = Phase::Reading;
  std::function<void()> close;     // closes the socket, ending every pending operation
  std::function<void()> end_long;  // ends a stream or WebSocket gracefully
  std::shared_ptr<void> lease;     // counts the connection on its context (Runtime::Impl::Pick)
};

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Server::State {
  ServerOptions options;
  Handler handler;
  Runtime::Impl* rt = nullptr;
  chan::WorkerPool* workers = nullptr;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<asio::basic_socket_acceptor<asio::ip::tcp, Strand>> acceptor;
  asio::ip::tcp::endpoint local;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::map<asio::ip::address, size_t> per_client;  // open connections by peer address; guarded by mu
  bool accepting = true;                  // the accept loop runs; guarded by mu
  bool stop_called = false;               // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<size_t> body_bytes{0};  // bodies of the requests held now (ServerOptions::max_body_bytes_in_flight)

  // Takes `n` bytes of the body budget; false when they do not fit beside the bodies held now.
  bool TakeBodyBytes(size_t n) {
    size_t held = body_bytes.load(std::memory_order_relaxed);
    do {
      if (n > options.max_body_bytes_in_flight || held > options.max_body_bytes_in_flight - n) return false;
    } while (!body_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // Gives `n` bytes back; after a big body, once no other big one is held, free memory goes back to the
  // system.
  void GiveBodyBytes(size_t n);

  void Log(std::string_view text) const {
    if (options.error_log) options.error_log(text);
  }
  // Forgets a connection that has ended; a second call for the same one does nothing.
  void Remove(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    if (conns.erase(conn) != 0) {
      if (auto it = per_client.find(conn->client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    }
    cv.notify_all();
  }
};

// Starts serving one accepted connection on its own strand; `lease` counts it on that strand's context.
void StartSession(const std::shared_ptr<Server::State>& state, Socket socket, std::shared_ptr<void> lease);

// What a job that the worker pool refuses (its queue is full) gives back: 503 for a handler's answer,
// an empty value otherwise (an empty file chunk ends the connection).
template <typename R>
R Refused() {
  if constexpr (std::is_same_v<R, Response>) {
    return StatusError(503);
  } else {
    return R{};
  }
}

// Runs `fn` on the worker pool and resumes the calling coroutine, on its own executor, with the result.
// `fn` is copied before the first suspension; the caller keeps it until then.
//
// Coroutines here take their parameters by reference or as plain values only: g++ 12 destroys
// temporaries that a co_await expression passes to a coroutine twice (a lambda capturing a shared_ptr,
// a std::string), so callers pass named objects that outlive the call.
template <typename R, typename Fn>
Task<R> OnWorkers(chan::WorkerPool& pool, const Fn& fn) {
  Strand ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<Strand>&, void(R)>(
      [&pool, ex, &fn](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool queued = pool.TrySubmit([h, f = fn, ex]() mutable {
          R result = f();
          asio::post(ex, [h, result = std::move(result)]() mutable { (*h)(std::move(result)); });
        });
        if (!queued) asio::post(ex, [h]() mutable { (*h)(Refused<R>()); });
      },
      kUseTask);
}

// A Completion whose Finish (or the drop of its last copy) calls `send` once.
Completion MakeCompletion(std::function<void(Response)> send);

// Waits for a deferred answer: runs its start on the calling strand and resumes there with the answer,
// to which the headers of `res` (set by middleware around the handler) are added where it lacks them.
inline Task<Response> AwaitDeferred(Response& res) {
  Strand ex = co_await asio::this_coro::executor;
  Response done = co_await asio::async_initiate<const asio::use_awaitable_t<Strand>&, void(Response)>(
      [ex, &res](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        DeferredStart start = std::move(res.deferred);
        start(MakeCompletion([h, ex](Response r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        }));
      },
      kUseTask);
  AddMissingHeaders(res, done);
  co_return done;
}

}  // namespace vaxo::platform::http
