#include "platform/chan/task.h"

#include <pthread.h>

namespace vaxo::platform::chan {

Task Task::Start(std::string name, std::function<void(std::stop_token)> fn) {
  Task task;
  task.name_ = std::move(name);
  task.shared_ = std::make_shared<Shared>();
  task.thread_ = std::jthread([shared = task.shared_, thread_name = task.name_.substr(0, 15),
                               fn = std::move(fn)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    fn(std::move(stop));
    std::lock_guard lock(shared->mu);
    shared->finished = true;
    shared->cv.notify_all();
  });
  return task;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    thread_ = std::move(other.thread_);  // jthread's move assignment stops and joins the old thread
    name_ = std::move(other.name_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Task::~Task() = default;

void Task::RequestStop() { thread_.request_stop(); }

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
  if (thread_.joinable()) thread_.join();
  return true;
}

bool Task::StopAndJoin(base::Duration bound) {
  RequestStop();
  return JoinFor(bound);
}

}  // namespace vaxo::platform::chan
