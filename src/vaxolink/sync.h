// The few concurrency tools the bridge is built from: a cancellable context that every task watches, a
// bounded queue whose blocking ends when a context is cancelled, and the clock the waits run on (real, or
// a test's own).
//
// Lock order: a context's lock before a queue's or a waiter's lock (cancel callbacks take the latter). A
// waiter therefore registers its watch before it takes its own lock and removes it after releasing it, and
// `Done()` takes no lock, so a waiter may test it under its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vaxolink {

using Duration = std::chrono::nanoseconds;

// A stop signal shared by tasks, with children that are cancelled with their parent. Safe to share.
class Context {
 public:
  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A new context without a parent.
  static std::shared_ptr<Context> Background();
  // A new context that is cancelled when `parent` is (at once when it already is).
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

  // Marks the context and its children done and runs the registered callbacks once. Idempotent.
  void Cancel();
  bool Done() const;

  // Runs `fn` once when the context is cancelled; returns 0 and drops `fn` when it already is (callers
  // test Done() after registering). The callback runs under the context's lock: it must be short and must
  // not call this context.
  uint64_t OnDone(std::function<void()> fn);
  // Forgets a callback; after it returns the callback no longer runs.
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  std::atomic<bool> done_{false};
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::map<const Context*, std::weak_ptr<Context>> children_;
  std::shared_ptr<Context> parent_;
};
using ContextPtr = std::shared_ptr<Context>;

// Wakes a condition variable (under its mutex) when the context is cancelled while the watch lives.
// Construct it before taking `mu` and let it die after releasing `mu`.
class ContextWatch {
 public:
  ContextWatch(const ContextPtr& ctx, std::mutex& mu, std::condition_variable& cv);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_ = 0;
};

// Where waits with a time limit take their time from. The real clock is steady; tests pass one they
// move by hand.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits on `cv` (with `lk` held) until `pred` holds or the clock reaches `deadline`; returns `pred()`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& pred) = 0;
  // The process's steady clock.
  static Clock& Real();
};

// Waits `d` in full on `clock`; false when `ctx` was cancelled first.
bool SleepFor(Clock& clock, const ContextPtr& ctx, Duration d);

// A bounded first-in first-out queue (Go's buffered channel without close). Safe to share.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false (and nothing queued) when `ctx` is cancelled first.
  bool Send(const ContextPtr& ctx, T value) {
    ContextWatch watch(ctx, mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ctx->Done() || items_.size() < capacity_; });
    if (ctx->Done()) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  // Queues without waiting; false when full.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  // Waits for an item; nothing when `ctx` is cancelled first.
  std::optional<T> Recv(const ContextPtr& ctx) {
    ContextWatch watch(ctx, mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ctx->Done() || !items_.empty(); });
    if (ctx->Done()) return std::nullopt;
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace vaxolink
