// A bounded pool of named worker threads that run queued jobs.
//
// A fixed number of threads take jobs from one queue in order. The queue has a bound: TrySubmit refuses
// a job when the bound is reached instead of letting memory or waiting grow, so a caller can answer
// "busy" at once. Each thread carries the pool's name (with its number) and, when asked, a small stack:
// on a 32-bit board every thread's stack reserve counts against the address space.
//
//   chan::WorkerPool hashes({.name = "pwhash", .threads = 2, .max_queued = 16});
//   if (!hashes.TrySubmit([=] { Check(password); })) return Busy();
//
// Close refuses new jobs and lets the threads finish what is queued; the destructor closes and joins.
// Safe to use from any thread, except that Close/Join and the destructor must not run on one of the
// pool's own threads.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vaxo::platform::chan {

// A thread with a name and a chosen stack size, which std::thread cannot give. Joined by its owner;
// the destructor joins a thread that is still joinable.
class NamedThread {
 public:
  NamedThread() = default;
  // Starts `fn` on a new thread named `name` (the system shows its first 15 bytes) with a stack of
  // `stack_bytes` (0: the system's default; sizes below the system minimum are raised to it). When the
  // system refuses the size, the default is used.
  NamedThread(const std::string& name, size_t stack_bytes, std::function<void()> fn);
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return started_; }
  void join();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

class WorkerPool {
 public:
  struct Options {
    std::string name = "worker";
    int threads = 2;
    size_t max_queued = 64;   // jobs waiting for a thread (not counting those running)
    size_t stack_bytes = 0;   // 0: the system's default
    // Threads start when work arrives and no thread is idle, up to `threads`, instead of all at once:
    // an idle server keeps only the threads it has needed.
    bool lazy = false;
  };

  explicit WorkerPool(Options options);
  // Closes and joins: the jobs already queued still run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. False (and `job` is dropped unrun) when max_queued jobs wait already or the pool is
  // closed. `job` must not let an exception escape.
  bool TrySubmit(std::function<void()> job);
  // Queues `job`, waiting for room in the queue; false only when the pool is closed.
  bool Submit(std::function<void()> job);

  // Refuses new jobs; the threads finish what is queued (or, with `drop_queued`, only the jobs already
  // running: the others are dropped unrun) and end. Join waits for them.
  void Close(bool drop_queued = false);
  void Join();

  // Jobs waiting and jobs running now.
  size_t Queued() const;
  size_t Running() const;
  const std::string& Name() const { return options_.name; }

 private:
  void run();
  void startThreadLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // a job arrived, or closed
  std::condition_variable room_cv_;  // a job left the queue
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  size_t idle_ = 0;
  bool closed_ = false;
  std::vector<NamedThread> threads_;
};

}  // namespace vaxo::platform::chan
