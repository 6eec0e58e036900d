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

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vaxo::platform::chan {

// Stack sizes for the server's threads. A stack is address space reserved when the thread starts (only
// the pages it touches take memory): with the system's 8 MiB default, 100 threads reserve 800 MB, most of
// a 32-bit board's address space.
//   kSmallStack: loops that run the server's own shallow code (timers, sweeps, queue hand-offs).
//   kDefaultStack: pools and named threads that ask for no size; holds a JSON document nested to the
//     parser's depth limit, which the tests check.
//   kDeepStack: threads that may run JavaScript (the interpreter's recursion through its natives
//     overflows kDefaultStack under the sanitizers), user expressions or request handlers of every kind.
// Sanitizer builds need several times as much per frame.
// g++ announces a sanitizer with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VAXO_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VAXO_SANITIZED_STACKS 1
#endif
#endif
#ifdef VAXO_SANITIZED_STACKS
inline constexpr size_t kStackScale = 4;
#else
inline constexpr size_t kStackScale = 1;
#endif
inline constexpr size_t kSmallStack = size_t{256} * 1024 * kStackScale;
inline constexpr size_t kDefaultStack = size_t{1024} * 1024 * kStackScale;
inline constexpr size_t kDeepStack = size_t{8} * 1024 * 1024;

// Makes `bytes` the stack of every thread started later without a size of its own (std::thread,
// std::jthread, Task, libraries' threads). The server calls it first thing with kDeepStack, since a
// collector's task may run a decoder script.
void SetProcessDefaultStack(size_t bytes);

// The cores this process may run on (its affinity: taskset, a container's cpuset), at least 1.
int UsableCores();

// How many parallel lanes a stage of the server's data path gets (the HTTP I/O threads, the transform
// workers, the history and disk-writer lanes): half the cores this process may run on, at least 1 and at
// most 4. One on a one- or two-core board, two on the four-core ARM boards.
size_t LanesForCores();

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
  // True when called on this thread.
  bool IsCurrent() const;
  // Lets the thread run on unjoined (for a thread that ends itself); no-op when not joinable.
  void detach();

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
    size_t stack_bytes = kDefaultStack;  // 0: the system's default
    // Threads start when work arrives and no thread is idle, up to `threads`, instead of all at once:
    // an idle server keeps only the threads it has needed.
    bool lazy = false;
    // With `lazy`: a thread left without work this long ends (0: threads stay until Close), so a pool
    // that served a burst gives its threads back once the server is idle again.
    std::chrono::milliseconds idle_exit{0};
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
  // Threads the pool has now.
  size_t Threads() const;
  const std::string& Name() const { return options_.name; }

 private:
  void run(size_t slot);
  void startThreadLocked();
  bool roomForThreadLocked() const;
  void joinEnded();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // a job arrived, or closed
  std::condition_variable room_cv_;  // a job left the queue
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  size_t idle_ = 0;
  size_t live_ = 0;  // threads started and not ended
  bool closed_ = false;
  std::vector<NamedThread> threads_;  // a thread that ended leaves an empty slot, reused
  std::vector<NamedThread> ended_;    // threads that ended for want of work: joined by the next start or Join
};

}  // namespace vaxo::platform::chan
