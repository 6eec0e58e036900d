// Tasks: the server's long-running threads, each with a name and a stop request.
//
// A Task runs one function on its own thread and hands it a std::stop_token; the function is expected to
// return soon after a stop is requested (pass the token to Chan operations and Clock waits, or make a
// Context with Context::WithStopToken). The thread carries the task's name, so it shows in debuggers and
// in top's thread view, and a stack of the size the task asks for (the process default when it names
// none; the sizes are in pool.h).
//
// A Task object is used by one owner thread (it is movable, not copyable); the function runs on its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/base/time.h"
#include "platform/chan/pool.h"

namespace vaxo::platform::chan {

class Task {
 public:
  Task() = default;  // no task: Finished() is true, joins return at once

  // Starts `fn` on a new thread named `name` (the system shows its first 15 bytes) with a stack of
  // `stack_bytes` (0: the process default, kDeepStack in the server; kSmallStack for a loop of the
  // server's own shallow code). `fn` must not let an exception escape (that ends the process, as on any
  // thread).
  static Task Start(std::string name, std::function<void(std::stop_token)> fn, size_t stack_bytes = 0);

  Task(Task&&) noexcept = default;
  // Requests a stop of the task this one held and waits for it, then takes over `other`'s.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Requests a stop and waits, without limit, for the function to return.
  ~Task();

  const std::string& Name() const { return name_; }

  void RequestStop();
  // True when the function has returned (or there was none).
  bool Finished() const;

  // Waits up to `bound` (real time) for the function to return; true when it has returned and the thread
  // is joined. On false the task still runs, and the destructor will wait for it.
  bool JoinFor(base::Duration bound);
  // RequestStop, then JoinFor.
  bool StopAndJoin(base::Duration bound);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };

  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::stop_source stop_{std::nostopstate};
  NamedThread thread_;
};

}  // namespace vaxo::platform::chan
