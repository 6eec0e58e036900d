// The schedule of a ping monitor and one ping cycle.

#include "monitor/pinger/internal.h"
#include "platform/chan/pool.h"
#include "rlog/rlog.h"

namespace vaxo::monitor::pinger {

namespace {
constexpr int kCycleSlots = 10;
}

std::optional<controllerConfig> Controller::Options() const {
  std::shared_lock lock(mu_);
  return Options_;
}

bool Controller::Started() const {
  std::shared_lock lock(mu_);
  return State_;
}

// Registration and removal happen under the controller's lock, so a Stop right after a Start always finds
// the job that Start registered.
void Controller::Start() {
  std::unique_lock lock(mu_);
  if (State_) return;
  scheduler::SchedulerConfig cfg;
  if (Options_) {
    cfg.FrequencyType = Options_->Type == 4 ? 2 : 1;
    cfg.At = Options_->At;
    cfg.Duration = Options_->Duration;
    cfg.Unit = Options_->Unit;
    std::weak_ptr<Controller> self = weak_from_this();
    job_ = scheduler::RegisterTaskWithParams(
        cfg,
        [self] {
          if (auto c = self.lock()) c->ExecuteCommand();
        },
        "pinger.ExecuteCommand");
  }
  if (!job_) rlog::Trace(5, "pinger.Start", "The schedule was refused: no ping cycle will run");
  State_ = true;
}

void Controller::Stop() {
  std::unique_lock lock(mu_);
  if (!State_) return;
  scheduler::UnRegisterTask(job_);
  job_ = nullptr;
  State_ = false;
}

void Controller::ExecuteCommand() {
  if (!Privileged()) return;
  std::vector<std::shared_ptr<Session>> targets;
  for (auto& s : ListSessions()) {
    if (s->Snapshot().IsEnabled) targets.push_back(std::move(s));
  }
  if (!targets.empty()) {
    // The cycle's own 10 slots; they end with the cycle.
    platform::chan::WorkerPool slots({.name = "pinger-cycle",
                                      .threads = kCycleSlots,
                                      .max_queued = targets.size(),
                                      .lazy = true});
    for (const auto& s : targets) slots.Submit([s] { internal::pingWorker(s); });
    slots.Close();
    slots.Join();
  }
  auto opts = Options();
  if (opts && (opts->IsNotifyEmail || opts->IsNotifySMS)) sendReport();
}

}  // namespace vaxo::monitor::pinger
