#include "platform/chan/context.h"

#include <condition_variable>
#include <mutex>

namespace vaxo::platform::chan {

const base::Error& Canceled() {
  static const base::Error err = base::Error::Sentinel("context canceled");
  return err;
}

const base::Error& DeadlineExceeded() {
  static const base::Error err = base::Error::Sentinel("context deadline exceeded");
  return err;
}

// The shared state. The stop source is the done signal; `err` is set before the stop is requested, so a
// thread woken through the token always finds the reason.
struct Context::State {
  // Cancels a child when its parent (or a foreign token) stops.
  struct Link {
    State* child;
    std::shared_ptr<State> parent;  // null for a foreign token
    void operator()() const noexcept {
      child->Finish(parent ? parent->Err().value_or(Canceled()) : Canceled());
    }
  };

  ~State() { TakeTimer().Stop(); }

  void Finish(const base::Error& reason) {
    Timer t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      t = timer;
    }
    t.Stop();
    source.request_stop();
  }

  Timer TakeTimer() {
    std::lock_guard lock(mu);
    return timer;
  }

  std::optional<base::Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }

  std::stop_source source;
  std::mutex mu;
  std::optional<base::Error> err;
  std::optional<base::Time> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline() and the link
  Timer timer;                    // the deadline's; guarded by mu
  // Declared after everything its callback touches, so it is destroyed (and waits for a running callback)
  // first.
  std::optional<std::stop_callback<Link>> link;
  std::optional<std::stop_callback<Link>> token_link;  // WithStopToken's foreign token
};

std::shared_ptr<Context::State> Context::NewChild(const Context& parent) {
  auto child = std::make_shared<State>();
  if (parent.state_) {
    child->parent = parent.state_;
    child->deadline = parent.state_->deadline;
    // Runs at once when the parent is done already.
    child->link.emplace(parent.state_->source.get_token(), State::Link{child.get(), parent.state_});
  }
  return child;
}

Context Context::WithCancel(const Context& parent) { return Context(NewChild(parent)); }

Context Context::WithDeadline(const Context& parent, base::Time deadline, Clock& clock) {
  auto child = NewChild(parent);
  if (child->deadline && !deadline.Before(*child->deadline)) {
    return Context(child);  // the parent's earlier deadline ends this one too
  }
  child->deadline = deadline;
  const base::Duration left = deadline.Sub(clock.Now());
  if (left.ns <= 0) {
    child->Finish(DeadlineExceeded());
    return Context(child);
  }
  std::weak_ptr<State> weak = child;
  std::lock_guard lock(child->mu);
  if (!child->err) {  // the parent may have finished it meanwhile
    child->timer = clock.AfterFunc(left, [weak] {
      if (auto state = weak.lock()) state->Finish(DeadlineExceeded());
    });
  }
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, base::Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now().Add(timeout), clock);
}

Context Context::WithStopToken(const Context& parent, std::stop_token token) {
  auto child = NewChild(parent);
  child->token_link.emplace(std::move(token), State::Link{child.get(), nullptr});
  return Context(child);
}

void Context::Cancel() const {
  if (state_) state_->Finish(Canceled());
}

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

std::optional<base::Error> Context::Err() const {
  if (!state_) return std::nullopt;
  return state_->Err();
}

std::optional<base::Time> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, StopToken(), [] { return false; });
}

bool Context::WaitFor(base::Duration timeout) const {
  if (!state_) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, StopToken(), timeout.Chrono(), [] { return false; });
  return Done();
}

}  // namespace vaxo::platform::chan
