// Channels: the queues over which the server's tasks talk.
//
// Chan<T> carries values of T from senders to receivers, first in, first out. With capacity 0 it is a
// rendezvous: a send completes only when a receiver takes the value. With a capacity it holds up to that
// many values, and a send waits when it is full; a waiting sender's value comes in once the buffer is down
// to half (so a producer that outruns its receiver is woken once for many values), and while senders wait
// a new send waits behind them. Every blocking operation comes in a form that gives up after a time-out or
// on a stop request (std::stop_token, which a jthread task and a Context both have), and in a non-blocking
// Try form; the Many forms move several values under one lock.
//
// Closing a channel ends it for senders at once: a send on a closed channel fails (and never crashes), and
// senders blocked when it closes fail too. Receivers first drain the values still buffered, then learn that
// the channel is closed.
//
// Sends take the value by rvalue reference and move from it only when it is delivered: after a failed
// send (closed, full, timed out, stopped) the caller's object is untouched, so a pooled message can go back
// to its pool:
//
//   if (!queue.SendFor(std::move(msg), base::Duration::Seconds(1))) PutMsg(std::move(msg));
//
// Select waits on several receives at once and completes exactly one of them:
//
//   std::optional<Msg> m; std::optional<Cmd> c;
//   auto s = SelectWithin({.timeout = base::Duration::Seconds(5)}, Recv(msgs, &m), Recv(cmds, &c));
//   if (s.index == 0 && s.ok) ...   // *m holds the message; s.index < 0: nothing within 5 s
//
// When several cases are ready it picks one at random, so no channel is starved.
//
// A Chan is safe to share between any number of threads. It cannot be copied or moved: share it by
// reference or shared_ptr, and destroy it only when no thread is blocked on it. T must be nothrow movable.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/time.h"
#include "platform/chan/waiter.h"

namespace vaxo::platform::chan {

template <typename T>
class RecvCase;

template <typename T>
class Chan {
  static_assert(std::is_nothrow_move_constructible_v<T>, "Chan<T> needs a T that moves without throwing");

 public:
  // A channel holding up to `capacity` values; 0 makes a rendezvous channel. The buffer is allocated here,
  // once: sending and receiving allocate nothing.
  explicit Chan(size_t capacity = 0) : cap_(capacity), buf_(capacity > 0 ? new std::optional<T>[capacity] : nullptr) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is delivered (taken by a receiver, or buffered), the channel is closed, or a
  // stop is requested on `stop`. True when delivered; on false `value` is untouched. The const T& forms
  // of the sends deliver a copy.
  bool Send(T&& value, std::stop_token stop = {}) { return SendImpl(value, true, std::nullopt, stop); }
  bool Send(const T& value, std::stop_token stop = {}) {
    T copy(value);
    return Send(std::move(copy), std::move(stop));
  }

  // Like Send, but gives up after `timeout` (<= 0: only if it can be delivered at once).
  bool SendFor(T&& value, base::Duration timeout, std::stop_token stop = {}) {
    if (timeout.ns <= 0) return TrySend(std::move(value));
    return SendImpl(value, true, internal::DeadlineAfter(timeout), stop);
  }
  bool SendFor(const T& value, base::Duration timeout, std::stop_token stop = {}) {
    T copy(value);
    return SendFor(std::move(copy), timeout, std::move(stop));
  }

  // Delivers the value only if that needs no waiting: a receiver is waiting, or the buffer has room.
  bool TrySend(T&& value) { return SendImpl(value, false, std::nullopt, {}); }
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // Blocks until a value arrives, or the channel is closed and drained, or a stop is requested. Returns the
  // value, or nothing; `closed` (optional) says whether nothing means closed (rather than stopped).
  std::optional<T> Receive(std::stop_token stop = {}, bool* closed = nullptr) {
    return RecvImpl(true, std::nullopt, stop, closed);
  }

  // Like Receive, but gives up after `timeout` (<= 0: takes only a value that is there already).
  std::optional<T> ReceiveFor(base::Duration timeout, std::stop_token stop = {}, bool* closed = nullptr) {
    if (timeout.ns <= 0) return TryReceive(closed);
    return RecvImpl(true, internal::DeadlineAfter(timeout), stop, closed);
  }

  // Takes a value only if one is there (buffered, or offered by a waiting sender).
  std::optional<T> TryReceive(bool* closed = nullptr) { return RecvImpl(false, std::nullopt, {}, closed); }

  // Takes, under one lock, the values that are there now (buffered, then offered by waiting senders), at
  // most `max` (0: all), appending them to *out in order. Returns how many; 0 when none was there.
  size_t TryReceiveMany(std::vector<T>* out, size_t max = 0) {
    std::lock_guard lock(mu_);
    return TakeManyLocked(out, max);
  }

  // Waits like Receive for a first value, then takes what else is there with it (see TryReceiveMany).
  // Returns how many it appended; 0 when the channel is closed and drained (`closed` set) or on a stop.
  size_t ReceiveMany(std::vector<T>* out, size_t max = 0, std::stop_token stop = {}, bool* closed = nullptr) {
    if (closed) *closed = false;
    if (size_t n = TryReceiveMany(out, max)) return n;
    std::optional<T> first = Receive(stop, closed);
    if (!first) return 0;
    out->push_back(std::move(*first));
    if (max == 1) return 1;
    return 1 + TryReceiveMany(out, max == 0 ? 0 : max - 1);
  }

  // Delivers the values in order, under one lock, as far as that needs no waiting (see TrySend); stops
  // at the first that would have to wait. Returns how many were delivered: those are moved from, the rest
  // are untouched.
  size_t TrySendMany(std::span<T> values) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (; n < values.size() && !closed_ && DeliverLocked(values[n]); ++n) {
    }
    return n;
  }

  // Closes the channel and wakes every blocked sender (which fails) and receiver (which sees it closed).
  // Returns false when it was closed already; closing twice is harmless.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    while (auto* r = recvq_.PopFront()) r->waiter->Claim(r->index, false);
    while (auto* s = sendq_.PopFront()) s->waiter->Claim(0, false);
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Values buffered now (always 0 for a rendezvous channel).
  size_t Len() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t Cap() const { return cap_; }

 private:
  friend class RecvCase<T>;
  friend struct internal::ChanPeer;

  bool SendImpl(T& value, bool wait, const std::optional<internal::SteadyTime>& deadline,
                const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (DeliverLocked(value)) return true;
    if (!wait) return false;

    internal::Waiter waiter;
    internal::SendEntry<T> entry;
    entry.waiter = &waiter;
    entry.value = &value;
    sendq_.PushBack(&entry);
    lock.unlock();
    // A sender waiting on a full buffer waits for it to drain to half (see TakeLocked): it sleeps at once.
    const auto end = waiter.Wait(deadline, stop, cap_ == 0);
    if (end != internal::Waiter::End::kClaimed) {
      // A parked sender gives up only under the channel's lock (see Waiter), unless a receiver or Close
      // got there first, in which case that outcome stands.
      lock.lock();
      int code = end == internal::Waiter::End::kTimedOut ? internal::Waiter::kTimedOut : internal::Waiter::kStopped;
      if (waiter.Claim(code, false)) {
        sendq_.Remove(&entry);
        return false;
      }
    }
    return waiter.ok();
  }

  std::optional<T> RecvImpl(bool wait, const std::optional<internal::SteadyTime>& deadline,
                            const std::stop_token& stop, bool* closed) {
    std::optional<T> out;
    if (closed) *closed = false;
    std::unique_lock lock(mu_);
    if (TakeLocked(&out)) return out;
    if (closed_) {
      if (closed) *closed = true;
      return out;
    }
    if (!wait) return out;

    internal::Waiter waiter;
    internal::RecvEntry<T> entry;
    entry.waiter = &waiter;
    entry.slot = &out;
    recvq_.PushBack(&entry);
    lock.unlock();
    const auto end = waiter.Wait(deadline, stop);
    if (end != internal::Waiter::End::kClaimed &&
        waiter.Claim(end == internal::Waiter::End::kTimedOut ? internal::Waiter::kTimedOut
                                                               : internal::Waiter::kStopped,
                     false)) {
      lock.lock();
      recvq_.Remove(&entry);
      return out;
    }
    // Completed by a sender (a value) or by Close (none); either one took the entry off the queue.
    if (!waiter.ok() && closed) *closed = true;
    return out;
  }

  // Under the lock, on an open channel: hands the value to a waiting receiver (receivers already claimed
  // elsewhere are dropped) or buffers it. A value never overtakes a parked sender's: while senders wait,
  // a new one waits behind them. False when the value would have to wait (it is then untouched).
  bool DeliverLocked(T& value) {
    while (auto* r = recvq_.PopFront()) {
      if (r->waiter->Claim(r->index, true, [&] { r->slot->emplace(std::move(value)); })) return true;
    }
    if (count_ < cap_ && sendq_.Empty()) {
      PushLocked(std::move(value));
      return true;
    }
    return false;
  }

  // Under the lock: takes the next value, from the buffer or from the first parked sender, into *out.
  bool TakeLocked(std::optional<T>* out) {
    if (count_ > 0) {
      out->emplace(std::move(*buf_[head_]));
      buf_[head_].reset();
      head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
      --count_;
      // Parked senders come in once the buffer is down to half, as many as fit: a producer that outruns
      // the receiver is then woken once for room for many values, not once for every value taken.
      if (count_ <= cap_ / 2) {
        while (count_ < cap_) {
          auto* s = sendq_.PopFront();
          if (s == nullptr) break;
          s->waiter->Claim(0, true, [&] { PushLocked(std::move(*s->value)); });
        }
      }
      return true;
    }
    if (auto* s = sendq_.PopFront()) {
      s->waiter->Claim(0, true, [&] { out->emplace(std::move(*s->value)); });
      return true;
    }
    return false;
  }

  size_t TakeManyLocked(std::vector<T>* out, size_t max) {
    size_t n = 0;
    std::optional<T> v;
    while ((max == 0 || n < max) && TakeLocked(&v)) {
      out->push_back(std::move(*v));
      v.reset();
      ++n;
    }
    return n;
  }

  void PushLocked(T&& value) {
    size_t tail = head_ + count_;
    if (tail >= cap_) tail -= cap_;
    buf_[tail].emplace(std::move(value));
    ++count_;
  }

  // For Select (through RecvCase); see internal::SelectCase.
  bool CompleteOrPark(internal::Waiter& waiter, internal::RecvEntry<T>* entry, bool park) {
    std::lock_guard lock(mu_);
    const bool has_value = count_ > 0 || !sendq_.Empty();
    if (has_value || closed_) {
      // The select's own thread runs this, so nobody else is completing the value into its slot: claim
      // first, then take (the channel's lock keeps the value there in between).
      if (waiter.Claim(entry->index, has_value)) {
        if (has_value) TakeLocked(entry->slot);
      }
      return true;
    }
    if (park) recvq_.PushBack(entry);
    return false;
  }

  void Unpark(internal::RecvEntry<T>* entry) {
    std::lock_guard lock(mu_);
    recvq_.Remove(entry);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::unique_ptr<std::optional<T>[]> buf_;  // ring buffer of cap_ slots
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  internal::WaitQueue<internal::RecvEntry<T>> recvq_;
  internal::WaitQueue<internal::SendEntry<T>> sendq_;
};

// One receive of a select: from `ch` into `*out`. Made by Recv; used only as an argument of Select.
template <typename T>
class RecvCase final : public internal::SelectCase {
 public:
  RecvCase(Chan<T>& ch, std::optional<T>* out) : ch_(&ch) {
    entry_.slot = out;
    out->reset();
  }
  RecvCase(const RecvCase&) = delete;
  RecvCase& operator=(const RecvCase&) = delete;

  bool CompleteOrPark(internal::Waiter& waiter, int index, bool park) override {
    entry_.waiter = &waiter;
    entry_.index = index;
    return ch_->CompleteOrPark(waiter, &entry_, park);
  }
  void Unpark() override { ch_->Unpark(&entry_); }

 private:
  Chan<T>* ch_;
  internal::RecvEntry<T> entry_;
};

// The case "receive from `ch` into `*out`" (which it empties first). `ch` and `out` must outlive the select.
template <typename T>
RecvCase<T> Recv(Chan<T>& ch, std::optional<T>* out) {
  return RecvCase<T>(ch, out);
}

// What a select did.
struct Selected {
  static constexpr int kTimedOut = internal::Waiter::kTimedOut;
  static constexpr int kStopped = internal::Waiter::kStopped;

  // The position of the case that completed (0 for the first); kTimedOut or kStopped when none did.
  int index = kTimedOut;
  // For a completed case: true when it received a value (now in its slot), false when its channel is
  // closed and drained (its slot stays empty).
  bool ok = false;
};

// How long a select may wait.
struct WaitLimit {
  // No value: no time limit. Zero or less: do not wait; complete a case only if one is ready.
  std::optional<base::Duration> timeout;
  // A stop request ends the wait (kStopped).
  std::stop_token stop;
};

namespace internal {
Selected SelectOver(SelectCase* const* cases, size_t n, const WaitLimit& limit);
}

// Waits within `limit` until one of the cases can complete, completes exactly that one and says which.
// Cases that are ready at once win over a stop request or an expired limit. Ready cases are picked at
// random. A closed channel is always ready (ok = false), so drop a closed channel's case from later selects.
template <typename... Cases>
Selected SelectWithin(const WaitLimit& limit, Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "a select needs at least one case");
  std::array<internal::SelectCase*, sizeof...(Cases)> all{&cases...};
  return internal::SelectOver(all.data(), all.size(), limit);
}

// Waits, with no limit, until one of the cases can complete.
template <typename... Cases>
Selected Select(Cases&&... cases) {
  return SelectWithin(WaitLimit{}, std::forward<Cases>(cases)...);
}

}  // namespace vaxo::platform::chan
