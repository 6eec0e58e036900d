// Ack: the acknowledgement of one request whose work is split into parts that finish on other threads.
//
// The request makes the first part with Start, giving what to do when every part has finished; each
// piece of work it hands on takes a part of its own (Share) and finishes it (Done, or Fail) when it is
// done with it, or hands it on again. When the last part finishes, `done` runs once, in the thread of
// that finish, with true when every part finished with Done. A part that is dropped without a finish
// fails: work lost on the way (a message dropped, a record refused) answers its request with an error
// rather than leaving it waiting or answering success.
//
//   Ack ack = Ack::Start([c](bool ok) { c.Finish(ok ? answer : error); });
//   for (auto& m : messages) m->ack = ack.Share();   // each message carries a part
//   ack.Done();                                       // the request's own part: everything is handed on
//
// An empty Ack (the default) acknowledges nothing: Share gives an empty one, and finishing does nothing.
// A part is a move-only value owned by one thread at a time; its parts may finish on any threads. `done`
// must not block: it runs in the thread that finished the last part (a disk writer, say).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vaxo::platform::base {

class Ack {
 public:
  using DoneFunc = std::function<void(bool ok)>;

  Ack() = default;
  // The first part of a new acknowledgement; `done` runs when its last part finishes.
  static Ack Start(DoneFunc done) {
    Ack a;
    a.s_ = std::make_shared<state>(std::move(done));
    return a;
  }

  Ack(Ack&& o) noexcept : s_(std::move(o.s_)) {}
  Ack& operator=(Ack&& o) noexcept {
    if (this != &o) {
      finish(false);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Ack(const Ack&) = delete;
  Ack& operator=(const Ack&) = delete;
  // Dropped unfinished: the part fails.
  ~Ack() { finish(false); }

  // Another part of the same acknowledgement (empty when this one is).
  Ack Share() const {
    Ack a;
    if (s_) {
      s_->parts.fetch_add(1, std::memory_order_relaxed);
      a.s_ = s_;
    }
    return a;
  }
  // Finishes this part: done, or lost. The Ack is empty afterwards.
  void Done() { finish(true); }
  void Fail() { finish(false); }
  void Finish(bool ok) { finish(ok); }

  explicit operator bool() const { return s_ != nullptr; }

  // A part that its holder keeps until asked (a line waiting for the write of its file) may be parked:
  // counted as one that waits for nothing else. Unpark takes that back and must come before the part is
  // finished. Parking a part of an empty Ack does nothing.
  void Park() {
    if (s_) s_->parked.fetch_add(1, std::memory_order_acq_rel);
  }
  void Unpark() {
    if (s_) s_->parked.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Whether every unfinished part was parked, so that the request waits only for their holders: they may
  // as well finish them now. A look at two counters that other threads change: the answer may be out of
  // date by the time it is read (false for an empty Ack).
  bool OnlyParked() const {
    if (!s_) return false;
    const int64_t parked = s_->parked.load(std::memory_order_acquire);
    return parked >= s_->parts.load(std::memory_order_acquire);
  }
  // Whether both are parts of the same acknowledgement (false for empty ones).
  bool SameAs(const Ack& o) const { return s_ != nullptr && s_ == o.s_; }

 private:
  struct state {
    explicit state(DoneFunc d) : done(std::move(d)) {}
    std::atomic<int64_t> parts{1};
    std::atomic<int64_t> parked{0};  // of the parts, those parked
    std::atomic<bool> failed{false};
    DoneFunc done;
  };

  void finish(bool ok) {
    if (!s_) return;
    std::shared_ptr<state> s = std::move(s_);
    if (!ok) s->failed.store(true, std::memory_order_relaxed);
    // acq_rel: the last finisher sees every other part's failure flag.
    if (s->parts.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (s->done) {
      DoneFunc done = std::move(s->done);
      done(!s->failed.load(std::memory_order_relaxed));
    }
  }

  std::shared_ptr<state> s_;
};

}  // namespace vaxo::platform::base
