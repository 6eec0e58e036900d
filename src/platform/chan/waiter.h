// Internal building blocks of Chan and Select; not for use outside this package.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/base/time.h"

namespace vaxo::platform::chan::internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// The deadline `timeout` from now; none for a timeout so long that it would overflow the clock.
std::optional<SteadyTime> DeadlineAfter(base::Duration timeout);

// A small fast random number for picking where a select starts looking (not for anything secret).
uint32_t SelectRandom();

// The meeting point of one blocked operation: a send, a receive, or a whole select over several channels.
// Whoever completes the operation first claims the waiter; a claim is final, and everyone who finds the
// waiter already claimed leaves it alone. A channel completes a waiter while it holds its own lock, so the
// lock order is: a channel's lock, then a waiter's lock; never the other way round.
//
// Claim rules that keep this sound:
//  - a waiter parked as a sender is claimed only under the lock of its one channel (also when it gives up
//    on time-out or stop), so a sender found in a channel's queue can always be completed;
//  - a waiter parked as a receiver may be claimed by any of the channels it waits on, or by its own thread
//    when it gives up, so channels must be ready to find receivers that are already claimed.
struct ChanPeer;  // lets tests see how many threads are parked on a channel

class Waiter {
 public:
  static constexpr int kTimedOut = -1;
  static constexpr int kStopped = -2;

  enum class End { kClaimed, kTimedOut, kStopped };

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Claims the waiter for case `index` unless it is claimed already; `complete` runs under the waiter's
  // lock, before the waiting thread can see the claim (it hands over the value). True when claimed here.
  template <typename F>
  bool Claim(int index, bool ok, F&& complete) {
    std::lock_guard lock(mu_);
    if (claimed_.load(std::memory_order_relaxed)) return false;
    complete();
    claimed_.store(true, std::memory_order_release);
    index_ = index;
    ok_ = ok;
    cv_.notify_one();
    return true;
  }
  bool Claim(int index, bool ok) {
    return Claim(index, ok, [] {});
  }

  // Blocks until the waiter is claimed, `deadline` (when given) passes or `stop` is requested, whichever
  // comes first. It does not claim the waiter on time-out or stop: the caller does that by the rules above.
  // With `spin` it first looks for the claim for a few microseconds before it sleeps: worth it only where
  // the partner usually comes that soon, so a thread whose spins keep missing leaves them out for a while
  // (the thread's own record, not the channel's).
  End Wait(const std::optional<SteadyTime>& deadline, const std::stop_token& stop, bool spin = true);

  // What the claim said; read only by the waiting thread after it has seen the claim.
  int index() const { return index_; }
  bool ok() const { return ok_; }

 private:
  struct Wake {
    Waiter* waiter;
    void operator()() const noexcept;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  // Written under mu_; read without it only while the waiting thread spins before it sleeps.
  std::atomic<bool> claimed_{false};
  bool stop_requested_ = false;
  int index_ = 0;
  bool ok_ = false;
};

// An intrusive doubly linked queue of entries that live on the stacks of blocked threads, so parking a
// thread on a channel allocates nothing. E has members `prev`, `next` (E*) and `linked` (bool).
template <typename E>
class WaitQueue {
 public:
  bool Empty() const { return head_ == nullptr; }

  size_t Size() const {
    size_t n = 0;
    for (E* e = head_; e; e = e->next) ++n;
    return n;
  }

  void PushBack(E* e) {
    e->prev = tail_;
    e->next = nullptr;
    if (tail_) {
      tail_->next = e;
    } else {
      head_ = e;
    }
    tail_ = e;
    e->linked = true;
  }

  E* PopFront() {
    E* e = head_;
    if (e) Remove(e);
    return e;
  }

  // Takes `e` out; does nothing when it is not in the queue (any more).
  void Remove(E* e) {
    if (!e->linked) return;
    if (e->prev) {
      e->prev->next = e->next;
    } else {
      head_ = e->next;
    }
    if (e->next) {
      e->next->prev = e->prev;
    } else {
      tail_ = e->prev;
    }
    e->prev = e->next = nullptr;
    e->linked = false;
  }

 private:
  E* head_ = nullptr;
  E* tail_ = nullptr;
};

// A receiver parked on a channel: a single receive, or one case of a select.
template <typename T>
struct RecvEntry {
  Waiter* waiter = nullptr;
  int index = 0;                     // the case number reported to the waiter
  std::optional<T>* slot = nullptr;  // where a sender puts the value
  RecvEntry* prev = nullptr;
  RecvEntry* next = nullptr;
  bool linked = false;
};

// A sender parked on a channel; its value stays with the sender until a receiver takes it.
template <typename T>
struct SendEntry {
  Waiter* waiter = nullptr;
  T* value = nullptr;
  SendEntry* prev = nullptr;
  SendEntry* next = nullptr;
  bool linked = false;
};

// One receive case of a select, with its channel's type erased.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Under the channel's lock: when the case can complete now, claims `waiter` for `index` and completes
  // it (value or closed); otherwise, when `park` is set, parks the case on the channel. Returns true when
  // the waiter is claimed (by this case now, or earlier by another): the select need look no further.
  virtual bool CompleteOrPark(Waiter& waiter, int index, bool park) = 0;
  // Takes the case off its channel if it is still parked there.
  virtual void Unpark() = 0;
};

}  // namespace vaxo::platform::chan::internal
