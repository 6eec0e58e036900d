/*
 * Runs a function on a named thread that its owner can ask to stop and wait for with a limit.
 * Thread and Task share ownership of a finished flag, so the Task can be moved while the function
 * runs. Bounded waits sleep on that flag and join only once it is set.
 */
#include "platform/chan/task.h"

namespace vaxo::platform::chan {

Task Task::Start(std::string name, std::function<void(std::stop_token)> fn, size_t stack_bytes) {
  Task task;
  task.name_ = std::move(name);
  task.shared_ = std::make_shared<Shared>();
  task.stop_ = std::stop_source();
  task.thread_ = NamedThread(task.name_, stack_bytes,
                             [shared = task.shared_, stop = task.stop_.get_token(), fn = std::move(fn)] {
                               fn(stop);
                               std::lock_guard lock(shared->mu);
                               shared->finished = true;
                               shared->cv.notify_all();
                             });
  return task;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // The stop comes before the join in the next line, which could otherwise wait for ever on a
    // function that runs until asked to stop.
    RequestStop();
    thread_ = std::move(other.thread_);  // joins the old thread first
    name_ = std::move(other.name_);
    shared_ = std::move(other.shared_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Task::~Task() {
  RequestStop();
  thread_.join();
}

void Task::RequestStop() { stop_.request_stop(); }

bool Task::Finished() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  return shared_->finished;
}

bool Task::JoinFor(base::Duration bound) {
  if (shared_) {
    std::unique_lock lock(shared_->mu);
    if (!shared_->cv.wait_for(lock, bound.Chrono(), [&] { return shared_->finished; })) return false;
  }
  thread_.join();
  return true;
}

bool Task::StopAndJoin(base::Duration bound) {
  RequestStop();
  return JoinFor(bound);
}

}  // namespace vaxo::platform::chan
