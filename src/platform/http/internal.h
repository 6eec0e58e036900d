// Asio and Beast plumbing shared by the server's source files. Internal to the http package: never
// include it from a public header (it is what keeps Boost out of them).
#pragma once

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange without it

#include <atomic>
#include <condition_variable>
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

#include "platform/http/server.h"

namespace vaxo::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Runtime::Impl {
  asio::io_context* io = nullptr;
  std::unique_ptr<asio::io_context> owned;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> io_threads;
  std::unique_ptr<asio::thread_pool> workers;
};

// What a connection is doing, as Stop needs to know it. Read and written on the connection's strand.
enum class Phase : uint8_t {
  Idle,    // waiting for the first byte of the next request: closed at once by Stop
  Active,  // a request is being read, handled or answered: given until the bound to finish
  Long,    // a stream or WebSocket: asked to end at once by Stop
};

struct Conn {
  explicit Conn(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;  // the connection's strand
  // The rest is touched only on the strand.
  Phase phase = Phase::Active;
  std::function<void()> close;     // closes the socket, ending every pending operation
  std::function<void()> end_long;  // ends a stream or WebSocket gracefully
};

struct Server::State {
  ServerOptions options;
  Handler handler;
  asio::io_context* io = nullptr;
  asio::thread_pool* workers = nullptr;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  asio::ip::tcp::endpoint local;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool accepting = true;                  // the accept loop runs; guarded by mu
  bool stop_called = false;               // guarded by mu
  std::atomic<bool> stopping{false};

  void Log(std::string_view text) const {
    if (options.error_log) options.error_log(text);
  }
  void Remove(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
    cv.notify_all();
  }
};

// Starts serving one accepted connection on its own strand.
void StartSession(const std::shared_ptr<Server::State>& state, asio::ip::tcp::socket socket);

// Runs `fn` on the worker pool and resumes the calling coroutine, on its own executor, with the result.
template <typename R, typename Fn>
asio::awaitable<R> OnWorkers(asio::thread_pool& pool, Fn fn) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool, ex](auto handler, Fn f) {
        asio::post(pool, [h = std::move(handler), f = std::move(f), ex]() mutable {
          R result = f();
          asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable { h(std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace vaxo::platform::http
