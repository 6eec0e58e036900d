// Streamed answers (server-sent events and other bodies written piece by piece).

#include <array>
#include <condition_variable>
#include <mutex>

#include "platform/http/sessions.h"

namespace vaxo::platform::http {
namespace {

namespace bhttp = beast::http;

// Queued bytes that are sent without waiting for Flush.
constexpr size_t kAutoFlush = 16u << 10;

// The queue between a handler's thread, which writes, and the connection's coroutine, which calls
// Take and sends. State is guarded by mu_; wake_ and the callbacks run outside the lock, so they
// may call back into this object.
class StreamImpl final : public Stream {
 public:
  explicit StreamImpl(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues data and wakes the connection only once kAutoFlush bytes are waiting: at 16383 pending
  // bytes nothing is sent without Flush, one more byte sends them. Data that would push the queue
  // past kMaxStreamQueued is not queued and aborts the stream, so a writer that may outrun its
  // client should call WaitRoom first.
  bool Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return false;
      if (pending_.size() + data.size() > kMaxStreamQueued) {
        abort_ = true;
        closing_ = true;
      } else {
        pending_.append(data);
        if (pending_.size() < kAutoFlush) return true;
        flush_ = true;
      }
    }
    cv_.notify_all();
    wake_();
    // The lock is taken anew because it was released for the wake; false tells the writer that
    // this or another write overflowed the queue.
    std::lock_guard lock(mu_);
    return !abort_;
  }

  // Returns true after a timeout as well, as long as the stream is open, so true does not prove
  // that there is room.
  bool WaitRoom(size_t bytes, base::Duration bound) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound.Chrono(),
                 [&] { return ended_ || closing_ || pending_.size() + bytes <= kMaxStreamQueued; });
    return !(ended_ || closing_);
  }

  bool Flush() override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return false;
      flush_ = true;
    }
    wake_();
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return;
      closing_ = true;
    }
    cv_.notify_all();
    wake_();
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return ended_ || closing_;
  }

  bool WaitClosed(base::Duration bound) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound.Chrono(), [&] { return ended_ || closing_; });
  }

  // Callbacks are kept until End; after it, fn runs at once on the caller's thread, so a late
  // registration is not lost.
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // What the connection should do next (on its strand).
  struct Work {
    std::string data;
    bool finish = false;  // send the last chunk after `data`
    bool abort = false;   // end without a last chunk
  };
  Work Take() {
    Work w;
    {
      std::lock_guard lock(mu_);
      // Closing implies a flush, so bytes still queued leave in the same Work that carries finish
      // and go out before the last chunk.
      if (flush_ || closing_) {
        w.data.swap(pending_);
        flush_ = false;
      }
      w.finish = closing_;
      w.abort = abort_ || ended_;
    }
    if (!w.data.empty()) cv_.notify_all();  // room for a writer waiting in WaitRoom
    return w;
  }

  // The answer is over: wake waiters, run the close callbacks (once).
  void End() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      // Swapping the list out under the lock lets the callbacks run without it, and the ended_
      // check above makes repeated calls harmless.
      fns.swap(on_close_);
    }
    cv_.notify_all();
    for (auto& f : fns) f();
  }

 private:
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool flush_ = false;
  bool closing_ = false;
  bool abort_ = false;
  bool ended_ = false;
  std::vector<std::function<void()>> on_close_;
};

template <class S>
Task<void> Run(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, S& stream,
               unsigned version, bool head, Response& res) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  Wakeup wake(conn->executor);
  auto impl = std::make_shared<StreamImpl>(wake.Notifier());
  // Lets the server end a long answer from outside. The stopping check comes after this is set, so
  // a stop that began earlier is noticed as well.
  conn->end_long = [impl] { impl->Close(); };
  if (st->stopping) impl->Close();

  // HTTP/1.0 knows no chunks: the body then simply ends with the connection.
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> header;
  FillHeader(header, res, version, false);
  if (chunked) header.chunked(true);
  lowest.expires_after(st->options.write_timeout.Chrono());
  bhttp::response_serializer<bhttp::empty_body> sr(header);
  co_await bhttp::async_write_header(stream, sr, Redirect(ec));
  // The write timeout covers the header only; a stream may stay quiet for a long time between
  // events.
  lowest.expires_never();
  if (ec || head) {
    impl->End();
    co_return;
  }

  // The client sends nothing more: any completion of this read means it went away.
  auto reader_done = std::make_shared<bool>(false);
  // The handler shares ownership of the buffer, so it outlives the pending read.
  auto scratch = std::make_shared<std::array<char, 256>>();
  stream.async_read_some(asio::buffer(*scratch),
                         [impl, reader_done, scratch, notify = wake.Notifier()](boost::system::error_code, size_t) {
                           *reader_done = true;
                           impl->End();
                           notify();
                         });
  // The handler runs on a worker because it may block; if no worker takes it, End makes the first
  // Take report an abort.
  bool queued = st->workers->TrySubmit([start = std::move(res.stream), impl] {
    try {
      start(impl);
    } catch (...) {
      impl->Close();
    }
  });
  if (!queued) impl->End();

  bool clean = true;
  for (;;) {
    auto work = impl->Take();
    if (work.abort) {
      clean = false;
      break;
    }
    if (!work.data.empty()) {
      if (chunked) {
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(work.data)), Redirect(ec));
      } else {
        co_await asio::async_write(stream, asio::buffer(work.data), Redirect(ec));
      }
      if (ec) {
        clean = false;
        break;
      }
    }
    if (work.finish) break;
    co_await wake.Wait();
  }
  // The last chunk is sent only after a clean finish, so a client can tell a cut-off chunked body
  // from a complete one.
  if (clean && chunked) co_await asio::async_write(stream, bhttp::make_chunk_last(), Redirect(ec));
  impl->End();
  // Closing the socket makes the pending read complete, which the loop below waits for.
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  lowest.close();
  // The read above uses the stream: it must complete before the stream goes away.
  while (!*reader_done) co_await wake.Wait();
  conn->end_long = nullptr;
}

}  // namespace

// Returns the task without awaiting it, so the arguments passed by reference must outlive that
// task.
Task<void> RunStream(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, PlainStream& stream,
                     unsigned version, bool head, Response& res) {
  return Run(st, conn, stream, version, head, res);
}

Task<void> RunStream(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& conn, TlsStream& stream,
                     unsigned version, bool head, Response& res) {
  return Run(st, conn, stream, version, head, res);
}

}  // namespace vaxo::platform::http
