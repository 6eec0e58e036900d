// The connection: reading with a deadline, ordered writes with a deadline, close. Everything but the
// public entry points runs on the connection's I/O thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/tcp_internal.h"
#include "platform/text/ascii.h"

namespace vaxo::platform::net {

namespace {

// Drives one stream, plain or TLS, as a state machine on its socket's executor. Starting,
// resuming, writing and closing are posted there, so the buffer, the queue and the plain flags
// need no lock; the flag behind Closed() is atomic because other threads read it. Reading loops
// between doRead and onRead until the reader pauses it, while writes leave a queue one at a time.
// Both paths end in closeNow, which fails the queued writes and then tells the reader. Connections
// are made through NewConn, since registering with the pool needs a shared pointer to exist.
constexpr std::string_view kClosedByUs = "use of closed network connection";

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<IoPool::Impl> pool, std::unique_ptr<StreamOps> stream)
      : pool_(std::move(pool)),
        stream_(std::move(stream)),
        read_timer_(stream_->Socket().get_executor()),
        write_timer_(stream_->Socket().get_executor()) {
    fd_ = stream_->Socket().native_handle();
    boost::system::error_code ec;
    // The peer is recorded now because a closed socket can no longer tell it.
    auto ep = stream_->Socket().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      remote_host_ = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
      remote_port_ = std::to_string(ep.port());
    }
  }
  ~ConnImpl() override {
    if (reg_ != 0) pool_->Unregister(reg_);
  }

  // Kept out of the constructor, where shared_from_this() does not work yet. The pool gets a weak
  // pointer, so being registered does not keep a connection alive.
  void Register() {
    std::weak_ptr<ConnImpl> weak = shared_from_this();
    reg_ = pool_->Register([weak] {
      if (auto self = weak.lock()) self->Close();
    });
    // Zero means the pool has already stopped and will not call the closer, so the connection
    // closes itself.
    if (reg_ == 0) Close();
  }

  void StartReading(Reader reader, size_t buffer_size, base::Duration deadline) override {
    Post([self = shared_from_this(), reader = std::move(reader), buffer_size, deadline]() mutable {
      if (self->closed_) {
        if (reader.closed) reader.closed(std::string(kClosedByUs));
        return;
      }
      self->reader_ = std::move(reader);
      self->buf_.resize(buffer_size == 0 ? 1024 : buffer_size);
      self->deadline_ = deadline;
      self->reading_ = true;
      self->doRead();
    });
  }

  void Resume() override {
    Post([self = shared_from_this()] {
      // A Resume() made inside the data callback is not lost: its post runs after onRead has set
      // paused_.
      if (!self->paused_) return;
      self->paused_ = false;
      self->doRead();
    });
  }

  void Write(std::string data, base::Duration deadline, std::function<void(base::Status)> done) override {
    Post([self = shared_from_this(), data = std::move(data), deadline, done = std::move(done)]() mutable {
      if (self->closed_) {
        if (done) done(base::Fail(std::string(kClosedByUs)));
        return;
      }
      self->writes_.push_back({std::move(data), deadline, std::move(done)});
      // With a write in flight, that write's completion handler gets to this entry, which keeps
      // the order of the calls.
      if (!self->writing_) self->doWrite();
    });
  }

  // asio::post never runs the function inline, so a Close() made inside a callback takes effect
  // after that callback has returned.
  void Post(std::function<void()> fn) override { asio::post(stream_->Socket().get_executor(), std::move(fn)); }

  void Close() override {
    Post([self = shared_from_this()] { self->closeNow(std::string(kClosedByUs)); });
  }
  bool Closed() const override { return closed_flag_.load(); }
  bool IsTLS() const override { return stream_->TLS(); }

 private:
  struct PendingWrite {
    std::string data;
    base::Duration deadline;
    std::function<void(base::Status)> done;
  };

  // cancel() cannot recall a handler that is already queued, so each wait carries a generation. A
  // timer armed as 4 that fires while onRead moves the count to 5 finds the mismatch and does
  // nothing.
  void armReadTimer() {
    ++timer_gen_;
    if (deadline_.ns <= 0) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_after(deadline_.Chrono());
    read_timer_.async_wait([self = shared_from_this(), gen = timer_gen_](const boost::system::error_code& ec) {
      if (ec || gen != self->timer_gen_ || self->closed_ || !self->read_pending_) return;
      if (self->reader_.deadline) self->reader_.deadline();
      // Passing the deadline does not end the read: the callback is called again after each
      // further period until data arrives or the connection closes.
      if (!self->closed_ && self->read_pending_) self->armReadTimer();
    });
  }

  void doRead() {
    // One read at a time, since all reads fill the same buf_.
    if (closed_ || paused_ || read_pending_ || !reading_) return;
    read_pending_ = true;
    armReadTimer();
    stream_->ReadSome(buf_.data(), buf_.size(), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    read_pending_ = false;
    ++timer_gen_;
    read_timer_.cancel();
    if (closed_) return;
    if (n > 0 && reader_.data) {
      bool more = reader_.data(std::string_view(buf_.data(), n));
      if (closed_) return;
      // Returning false stops further reads, so unread bytes stay in the kernel and TCP slows the
      // peer. With an error at hand pausing is skipped, because the close below must still be
      // reported.
      if (!more && !ec) {
        paused_ = true;
        return;
      }
    }
    if (ec) {
      // A peer that drops TCP without the TLS closing message gives "stream truncated"; it counts
      // as a normal end, like EOF, and the reader gets an empty reason.
      bool orderly = ec == asio::error::eof || ec.message().find("stream truncated") != std::string::npos;
      closeNow(orderly ? std::string() : Reason(ec));
      return;
    }
    doRead();
  }

  void doWrite() {
    if (closed_ || writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The entry stays at the front until its write completes, as the stream reads straight from
    // its data. Appending to a deque does not move the entries already in it.
    PendingWrite& w = writes_.front();
    ++write_gen_;
    // The clock starts when the write reaches the front, not when it was queued; zero or less
    // means no limit.
    if (w.deadline.ns > 0) {
      write_timer_.expires_after(w.deadline.Chrono());
      write_timer_.async_wait([self = shared_from_this(), gen = write_gen_](const boost::system::error_code& ec) {
        if (ec || gen != self->write_gen_ || self->closed_) return;
        self->write_timed_out_ = true;
        self->closeNow("i/o timeout");
      });
    }
    stream_->WriteAll(w.data.data(), w.data.size(), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      ++self->write_gen_;
      self->write_timer_.cancel();
      // closeNow has already taken the queue and answered its callbacks, so nothing is left to
      // report.
      if (self->writes_.empty()) return;
      PendingWrite done = std::move(self->writes_.front());
      self->writes_.pop_front();
      if (ec || self->closed_) {
        if (done.done) done.done(base::Fail(self->write_timed_out_ ? std::string("i/o timeout") : ec ? Reason(ec) : std::string(kClosedByUs)));
        self->closeNow(ec ? Reason(ec) : std::string(kClosedByUs));
        return;
      }
      if (done.done) done.done(base::Ok());
      self->doWrite();
    });
  }

  void closeNow(const std::string& reason) {
    if (closed_) return;
    // Set before any callback runs, and checked on entry, so that the queue and the reader are
    // told of one close only, with the first reason.
    closed_ = true;
    closed_flag_ = true;
    ++timer_gen_;
    ++write_gen_;
    read_timer_.cancel();
    write_timer_.cancel();
    boost::system::error_code ignored;
    stream_->Socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->Socket().close(ignored);
    auto writes = std::move(writes_);
    writes_.clear();
    for (auto& w : writes) {
      // An orderly end has an empty reason, which would tell a failed writer nothing, so writers
      // get the fixed text instead.
      if (w.done) w.done(base::Fail(reason.empty() ? std::string(kClosedByUs) : reason));
    }
    // The callbacks often hold their owner, which holds this connection: drop them once used.
    Reader r = std::move(reader_);
    reader_ = {};
    if (reading_ && r.closed) r.closed(reason);
  }

  // Declared before the stream and timers, so it is destroyed after them: an owned pool holds the
  // contexts they run on.
  std::shared_ptr<IoPool::Impl> pool_;
  std::unique_ptr<StreamOps> stream_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  uint64_t reg_ = 0;

  Reader reader_;
  std::vector<char> buf_;
  base::Duration deadline_;
  uint64_t timer_gen_ = 0;
  uint64_t write_gen_ = 0;
  bool reading_ = false;
  bool read_pending_ = false;
  bool paused_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool write_timed_out_ = false;
  std::atomic<bool> closed_flag_{false};
  std::deque<PendingWrite> writes_;
};

}  // namespace

std::shared_ptr<Conn> NewConn(std::shared_ptr<IoPool::Impl> pool, std::unique_ptr<StreamOps> stream) {
  auto c = std::make_shared<ConnImpl>(std::move(pool), std::move(stream));
  c->Register();
  return c;
}

std::string Reason(const boost::system::error_code& ec) {
  return text::ASCIILower(ec.message());
}

// Blocks until the queued write has completed, so it must not be called on the connection's I/O
// thread, which would then wait for itself.
base::Status Conn::WriteSync(std::string data, base::Duration deadline) {
  auto done = std::make_shared<std::promise<base::Status>>();
  auto fut = done->get_future();
  Write(std::move(data), deadline, [done](base::Status st) { done->set_value(std::move(st)); });
  try {
    return fut.get();
  } catch (const std::future_error&) {  // the pool stopped before the write ran
    return base::Fail(std::string(kClosedByUs));
  }
}

base::Status Conn::SetKeepAlive(bool on, base::Duration period) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) return base::Fail("setsockopt: keep-alive failed");
  if (on && period.ns > 0) {
    // The options take whole seconds and refuse zero: 500 ms becomes 1, and 2.5 s becomes 2.
    int secs = static_cast<int>(std::max<int64_t>(1, period.ns / 1000000000));
    if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
      return base::Fail("setsockopt: keep-alive period failed");
    }
  }
  return base::Ok();
}

}  // namespace vaxo::platform::net
