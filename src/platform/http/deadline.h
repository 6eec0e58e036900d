// The time limit of a connection's current step: waiting for the next request, reading its header or
// body, writing the answer. Internal to the http package.
//
// Moving the limit costs a clock read and nothing more. One timer per connection is armed for the
// earliest limit it has been given; when it fires it looks at the limit then in force: one that has
// passed closes the connection through `expire` (every pending read and write ends), a later one arms
// the timer again for that time. The timer is re-armed at once only for a limit earlier than the time
// it waits for, which in a keep-alive loop is rare: each step's limit lies after the one before it
// (the header limit of the next request counts from its first byte, after the previous one's).
// Used on the connection's strand only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/http/internal.h"

namespace vaxo::platform::http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(Strand ex, std::function<void()> expire) : s_(std::make_shared<State>(ex, std::move(expire))) {}
  ~Deadline() {
    s_->expire = nullptr;
    s_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The step must end within `span` from now.
  void After(Clock::duration span) {
    s_->at = Clock::now() + span;
    if (s_->at < s_->armed) Arm(s_);
  }
  // The step has no limit (a handler runs, a stream or WebSocket takes the connection over).
  void Never() { s_->at = Clock::time_point::max(); }
  // Whether a limit passed and the connection was closed for it.
  bool Expired() const { return s_->expired; }

 private:
  struct State {
    State(Strand ex, std::function<void()> e) : timer(ex), expire(std::move(e)) {}
    Timer timer;
    std::function<void()> expire;
    Clock::time_point at = Clock::time_point::max();     // the limit in force
    Clock::time_point armed = Clock::time_point::max();  // when the timer fires; max: not waiting
    bool expired = false;
  };

  static void Arm(const std::shared_ptr<State>& s) {
    s->armed = s->at;
    s->timer.expires_at(s->at);  // a wait pending for a later time ends as aborted, and is ignored
    s->timer.async_wait([w = std::weak_ptr<State>(s)](const boost::system::error_code& ec) {
      auto s = w.lock();
      if (!s || ec || !s->expire) return;
      s->armed = Clock::time_point::max();
      if (s->at == Clock::time_point::max()) return;
      if (Clock::now() < s->at) {
        Arm(s);
        return;
      }
      s->expired = true;
      s->expire();
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace vaxo::platform::http
