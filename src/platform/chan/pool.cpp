/*
 * Runs queued jobs on a bounded set of named pthreads. A submitted job goes into the queue under
 * `mu_`, a thread is added if the idle ones can't cover the queue, and a worker in run() takes the
 * oldest job and calls it with the lock released. Threads that idle too long park their handles in
 * `ended_`, to be joined by a later submit or by Join. Shutdown is Close, then Join: workers leave
 * once the pool is closed and the queue is empty.
 */
#include "platform/chan/pool.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace vaxo::platform::chan {

namespace {

// Carries the name and function through the single pointer that pthread_create passes on.
struct Start {
  std::string name;
  std::function<void()> fn;
};

void* threadMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux allows 16 bytes for a thread name with its terminator and refuses longer ones, hence the
  // cut to 15.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->fn();
  return nullptr;
}

}  // namespace

// A pthread_t is kept in `handle_` as an unsigned long and cast back to join, so it must fit.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

// Counts the cores in the affinity mask, not those of the machine; 1 when the mask can't be read.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

// Half the usable cores, kept within 1 to 4: 1 core gives 1, 6 give 3, 16 give 4.
size_t LanesForCores() { return static_cast<size_t>(std::clamp(UsableCores() / 2, 1, 4)); }

void SetProcessDefaultStack(size_t bytes) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  // A size below PTHREAD_STACK_MIN would be refused and leave the old one in place, so it is
  // raised.
  pthread_attr_setstacksize(&attr, std::max(bytes, static_cast<size_t>(PTHREAD_STACK_MIN)));
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

NamedThread::NamedThread(const std::string& name, size_t stack_bytes, std::function<void()> fn) {
  // The new thread owns `start` and may free it before pthread_create returns here: the name set below is
  // this thread's own copy.
  const std::string shown = name.substr(0, 15);
  auto start = std::make_unique<Start>(Start{name, std::move(fn)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes != 0) pthread_attr_setstacksize(&attr, std::max(stack_bytes, static_cast<size_t>(PTHREAD_STACK_MIN)));
  pthread_t t;
  int rc = pthread_create(&t, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  // If the thread can't be made with the requested stack, it is tried once more with default
  // attributes. `start` is still owned here, so a throw frees it.
  if (rc != 0 && stack_bytes != 0) rc = pthread_create(&t, nullptr, threadMain, start.get());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // Named here too, so that the name shows from the moment the thread is made, not only once it has run.
  start.release();  // the thread owns it now
  pthread_setname_np(t, shown.c_str());
  handle_ = static_cast<unsigned long>(t);
  started_ = true;
}

NamedThread::NamedThread(NamedThread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

// Blocks until the thread held so far has ended, then takes over the other's.
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

bool NamedThread::IsCurrent() const {
  return started_ && pthread_equal(static_cast<pthread_t>(handle_), pthread_self()) != 0;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

WorkerPool::WorkerPool(Options options) : options_(std::move(options)) {
  if (options_.lazy) return;
  std::lock_guard lock(mu_);
  for (int i = 0; i < std::max(1, options_.threads); ++i) startThreadLocked();
}

// Reuses the first slot whose thread has ended, so names stay within the limit: with two threads,
// "jobs-0" and "jobs-1". The caller holds `mu_`, which run() takes first, so the handle is stored
// before the new thread can touch its slot.
void WorkerPool::startThreadLocked() {
  const int n = std::max(1, options_.threads);
  size_t slot = 0;
  while (slot < threads_.size() && threads_[slot].joinable()) ++slot;
  if (slot == threads_.size()) threads_.emplace_back();
  std::string name = n == 1 ? options_.name : options_.name + "-" + std::to_string(slot);
  threads_[slot] = NamedThread(name, options_.stack_bytes, [this, slot] { run(slot); });
  ++live_;
}

// With one idle thread, one queued job needs no new thread but a second does. A notified worker
// counts as idle until it retakes the lock, and its job is still queued until then, so the two
// counts agree.
bool WorkerPool::roomForThreadLocked() const {
  return queue_.size() > idle_ && live_ < static_cast<size_t>(std::max(1, options_.threads));
}

void WorkerPool::joinEnded() {
  std::vector<NamedThread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();  // they have left run(): the wait is short
}

WorkerPool::~WorkerPool() {
  Close();
  Join();
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Only waiting jobs count against the limit: with 64 allowed and 2 running, 66 can be held.
    if (closed_ || queue_.size() >= options_.max_queued) return false;
    queue_.push_back(std::move(job));
    if (roomForThreadLocked()) startThreadLocked();
  }
  cv_.notify_one();
  if (options_.idle_exit.count() > 0) joinEnded();
  return true;
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    // Closing also ends this wait, so a blocked caller gets false instead of hanging.
    room_cv_.wait(lock, [&] { return closed_ || queue_.size() < options_.max_queued; });
    if (closed_) return false;
    queue_.push_back(std::move(job));
    if (roomForThreadLocked()) startThreadLocked();
  }
  cv_.notify_one();
  if (options_.idle_exit.count() > 0) joinEnded();
  return true;
}

void WorkerPool::Close(bool drop_queued) {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (drop_queued) dropped.swap(queue_);
  }
  cv_.notify_all();
  room_cv_.notify_all();
}

// Call Close first, or the workers never leave. They need `mu_` to finish, so they are joined
// without it.
void WorkerPool::Join() {
  std::vector<NamedThread> threads;
  {
    // No thread starts once closed, so the list is complete.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  joinEnded();
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WorkerPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void WorkerPool::run(size_t slot) {
  const bool may_end = options_.lazy && options_.idle_exit.count() > 0;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const auto has_work = [&] { return closed_ || !queue_.empty(); };
    // A timed wait returns the predicate's value, so a thread whose time runs out just as a job
    // arrives or the pool closes still goes on. Thus no thread moves its handle out of `threads_`
    // after Close, when Join may have emptied it.
    const bool woke = may_end ? cv_.wait_for(lock, options_.idle_exit, has_work) : (cv_.wait(lock, has_work), true);
    --idle_;
    if (!woke) {
      // Idle too long: the thread ends and hands its handle to whoever joins next.
      ended_.push_back(std::move(threads_[slot]));
      --live_;
      return;
    }
    if (queue_.empty()) {  // closed and drained
      --live_;
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    room_cv_.notify_one();
    // Runs without the lock, so a job may itself submit to this pool. It must not throw: nothing
    // here catches it.
    job();
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
    --running_;
  }
}

}  // namespace vaxo::platform::chan
