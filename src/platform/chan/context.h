// Contexts: cancellation and deadlines handed down a chain of calls and tasks.
//
// A Context is a handle to a shared cancellation state. It is done when it is cancelled, when its
// deadline passes, or when its parent is done; once done it stays done, and Err() says why ("context
// canceled" or "context deadline exceeded"). Children made from a context are done whenever it is (with
// its reason), never the other way round. Background() is never done.
//
// It works with std::stop_token both ways: StopToken() is a token whose stop is requested when the
// context is done (hand it to Chan operations, Clock waits or condition_variable_any), and WithStopToken
// makes a context that is done when a token (say a jthread's) asks to stop.
//
// Copies share the state; a Context is cheap to copy and safe to use from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::platform::chan {

// The reasons a context is done; compare with Error::Is.
const base::Error& Canceled();          // "context canceled"
const base::Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The background context: never done, no deadline. Also what a default-made Context is.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that is done when Cancel is called on it (or on a copy of it), or when `parent` is done.
  static Context WithCancel(const Context& parent);
  // A child that is also done when `clock` reaches `deadline` (or at once, when it has passed).
  static Context WithDeadline(const Context& parent, base::Time deadline, Clock& clock = SystemClock());
  // WithDeadline at `clock`'s now plus `timeout`.
  static Context WithTimeout(const Context& parent, base::Duration timeout, Clock& clock = SystemClock());
  // A child that is also done, as cancelled, when a stop is requested on `token`.
  static Context WithStopToken(const Context& parent, std::stop_token token);

  // Makes the context and its children done with Canceled(), unless it is done already. Does nothing on
  // the background context. Safe to call any number of times, from any thread.
  void Cancel() const;

  bool Done() const;
  // Why the context is done, or nothing while it is not.
  std::optional<base::Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<base::Time> Deadline() const;

  // A token whose stop is requested when the context becomes done (a token that never stops for the
  // background context).
  std::stop_token StopToken() const;

  // Blocks until the context is done. Do not call it on the background context: it would wait for ever.
  void Wait() const;
  // Blocks until the context is done or `timeout` (real time) has passed; true when done.
  bool WaitFor(base::Duration timeout) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::shared_ptr<State> NewChild(const Context& parent);

  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace vaxo::platform::chan
