// A WebSocket connection after the upgrade: the reading loop and the writer that drains what handlers
// send. Internal to the http package: Run is a template over the stream kind, used once per kind in
// websocket_plain.cpp and websocket_tls.cpp, so each compiles apart (see the build notes in README.md).
#pragma once

#include "platform/http/websocket.h"

#include <deque>

#include "platform/http/sessions.h"

namespace vaxo::platform::http {
namespace {

namespace bhttp = beast::http;
namespace ws = beast::websocket;

// The queue between threads that send and the connection's coroutines: Send and Close change state
// under mu_ and wake WriteLoop, which collects everything through Take.
class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl(std::function<void()> wake, std::string subprotocol, std::string remote, size_t max_queued)
      : wake_(std::move(wake)), subprotocol_(std::move(subprotocol)), remote_(std::move(remote)), max_(max_queued) {}

  bool Send(std::string data, bool binary) override {
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return false;
      // The bound counts payload bytes not yet taken by the writer. A message that fills it
      // exactly is accepted; one byte more is dropped and the connection marked for abort.
      if (queued_ + data.size() > max_) {
        abort_ = closing_ = true;
        ok = false;
      } else {
        queued_ += data.size();
        queue_.emplace_back(std::move(data), binary);
      }
    }
    wake_();
    return ok;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return;
      closing_ = true;
    }
    wake_();
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return ended_ || closing_;
  }
  const std::string& Subprotocol() const override { return subprotocol_; }
  const std::string& RemoteAddr() const override { return remote_; }

  struct Work {
    std::deque<std::pair<std::string, bool>> messages;
    bool closing = false;
    bool abort = false;
    bool ended = false;
  };
  // Empties the queue in one step, so messages the writer is busy sending no longer count towards
  // the bound.
  Work Take() {
    std::lock_guard lock(mu_);
    Work w;
    w.messages.swap(queue_);
    queued_ = 0;
    w.closing = closing_;
    w.abort = abort_;
    w.ended = ended_;
    return w;
  }

  // Called when reading has stopped. The wake lets WriteLoop see ended_ and finish; messages still
  // queued are then discarded.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    wake_();
  }

 private:
  const std::function<void()> wake_;
  const std::string subprotocol_;
  const std::string remote_;
  const size_t max_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, bool>> queue_;
  size_t queued_ = 0;
  bool closing_ = false;
  bool abort_ = false;
  bool ended_ = false;
};

// The only place that writes messages, one after the other, since a WebSocket stream allows just
// one write at a time.
template <class S>
Task<void> WriteLoop(ws::stream<S>& socket, const std::shared_ptr<WebSocketImpl>& impl, Wakeup& wake, bool& done,
                     const std::function<void()>& notify_done) {
  boost::system::error_code ec;
  for (;;) {
    auto work = impl->Take();
    if (work.ended) break;
    for (auto& [data, binary] : work.messages) {
      socket.binary(binary);
      co_await socket.async_write(asio::buffer(data), Redirect(ec));
      if (ec) break;
    }
    if (ec) break;
    // Checked before closing, because Send sets both on overflow: the connection is then dropped
    // without a closing handshake.
    if (work.abort) {
      beast::get_lowest_layer(socket).close();
      break;
    }
    // Messages queued before Close have been written by now, so the close frame comes after them.
    if (work.closing) {
      co_await socket.async_close(ws::close_code::going_away, Redirect(ec));
      break;
    }
    co_await wake.Wait();
  }
  done = true;
  notify_done();
}

// Runs the handshake, then reads here while WriteLoop runs beside it on the same executor; it
// returns only after the writer has finished.
template <class S>
Task<void> Run(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, S& stream,
               BeastRequest& req, const std::shared_ptr<const WebSocketUpgrade>& up, const std::string& remote) {
  ws::stream<S> socket(std::move(stream));
  auto& lowest = beast::get_lowest_layer(socket);
  conn->close = [&lowest] { lowest.close(); };
  // The timer of the underlying stream must be off, as the WebSocket layer applies its own
  // timeouts, set on the next line.
  lowest.expires_never();
  socket.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
  socket.read_message_max(up->options.max_message_bytes);
  socket.set_option(ws::stream_base::decorator([proto = up->subprotocol](ws::response_type& r) {
    if (!proto.empty()) r.set(bhttp::field::sec_websocket_protocol, proto);
  }));
  boost::system::error_code ec;
  co_await socket.async_accept(req, Redirect(ec));
  if (ec) {
    lowest.close();
    conn->close = nullptr;
    co_return;
  }

  // One wakeup tells the writer about new work, the other tells this coroutine that the writer is
  // done.
  Wakeup wake(conn->executor), writer_wake(conn->executor);
  auto impl = std::make_shared<WebSocketImpl>(wake.Notifier(), up->subprotocol, remote, up->options.max_queued_bytes);
  conn->end_long = [impl] { impl->Close(); };
  if (st->stopping) impl->Close();
  WebSocketCallbacks cb;
  try {
    cb = up->open(impl);
  } catch (const std::exception& e) {
    st->Log(std::string("http: WebSocket open failed: ") + e.what());
    // The callbacks stay empty after a failed open, so neither is called; the writer sends the
    // close and the read loop ends with an error.
    impl->Close();
  }

  bool writer_done = false;
  const std::function<void()> notify_writer_done = writer_wake.Notifier();
  asio::co_spawn(conn->executor, WriteLoop(socket, impl, wake, writer_done, notify_writer_done), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    co_await socket.async_read(buffer, Redirect(ec));
    if (ec) break;
    if (cb.on_message) {
      std::string data = beast::buffers_to_string(buffer.data());
      try {
        cb.on_message(data, socket.got_binary());
      } catch (const std::exception& e) {
        // A failing handler costs only its own message; the connection goes on reading.
        st->Log(std::string("http: WebSocket message handler failed: ") + e.what());
      }
    }
    buffer.consume(buffer.size());
  }
  // Ending comes before on_close, so a callback that still tries to send gets false.
  impl->End();
  if (cb.on_close) {
    try {
      cb.on_close();
    } catch (...) {
    }
  }
  // Closing the socket also fails a write in progress, which frees the writer for the wait below.
  lowest.close();
  // The writer uses the socket: it must be done before the socket goes away.
  while (!writer_done) co_await writer_wake.Wait();
  // Both hooks refer to objects of this connection and must be cleared before these go away.
  conn->end_long = nullptr;
  conn->close = nullptr;
}

}  // namespace

}  // namespace vaxo::platform::http
