/*
 * Implements cancellation as a tree and the timed waits that cancellation can cut short. A child
 * owns a reference to its parent, while the parent holds only weak ones, so no cycle keeps them
 * alive. Waiters tie their condition variable to a context through ContextWatch.
 */
#include "vaxolink/sync.h"

#include <vector>

namespace vaxolink {

Context::~Context() {
  if (parent_) {
    std::lock_guard lk(parent_->mu_);
    parent_->children_.erase(this);
  }
}

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::make_shared<Context>();
  child->parent_ = parent;
  {
    std::lock_guard lk(parent->mu_);
    // Tested under the parent's lock, so a concurrent Cancel either finds the child in the map or
    // is seen here.
    if (!parent->done_) {
      parent->children_.emplace(child.get(), child);
      return child;
    }
  }
  child->Cancel();
  return child;
}

void Context::Cancel() {
  std::vector<std::shared_ptr<Context>> children;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    // Set before the callbacks run, so a waiter they wake already finds Done() true.
    done_ = true;
    for (auto& [id, fn] : callbacks_) fn();
    callbacks_.clear();
    for (auto& [raw, weak] : children_) {
      if (auto c = weak.lock()) children.push_back(std::move(c));
    }
  }
  // Outside the lock: dropping the last reference to a child runs its destructor, which takes this lock.
  for (auto& c : children) c->Cancel();
}

bool Context::Done() const { return done_.load(); }

uint64_t Context::OnDone(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (done_) return 0;
  uint64_t id = next_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::Remove(uint64_t id) {
  if (id == 0) return;
  // Cancel holds this lock while running callbacks, so removal waits for a running one to finish.
  std::lock_guard lk(mu_);
  callbacks_.erase(id);
}

ContextWatch::ContextWatch(const ContextPtr& ctx, std::mutex& mu, std::condition_variable& cv) : ctx_(ctx) {
  id_ = ctx_->OnDone([&mu, &cv] {
    // Taking the waiter's mutex prevents a lost wake-up between its test of Done() and its going
    // to sleep.
    std::lock_guard lk(mu);
    cv.notify_all();
  });
}

ContextWatch::~ContextWatch() { ctx_->Remove(id_); }

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lk, deadline, pred);
  }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

bool SleepFor(Clock& clock, const ContextPtr& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  // Declared between the mutex and the lock, so on return the lock is released first and the watch
  // removed next.
  ContextWatch watch(ctx, mu, cv);
  std::unique_lock lk(mu);
  auto step = std::chrono::duration_cast<Clock::TimePoint::duration>(d);
  clock.WaitUntil(lk, cv, clock.Now() + step, [&] { return ctx->Done(); });
  return !ctx->Done();
}

}  // namespace vaxolink
