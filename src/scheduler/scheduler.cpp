#include "scheduler/scheduler.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/chan/pool.h"
#include "platform/text/duration.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::scheduler {

namespace timefmt = platform::timefmt;
using platform::base::Error;
using platform::base::Fail;
using platform::base::Ok;

// Runs due jobs on a few reusable threads instead of one new thread per run. Up to kMaxWorkers runs go
// on at once (threads start as runs need them); further runs wait in order. Destroying the pool drops
// runs that have not started and waits for those that have.
class RunPool {
 public:
  static constexpr int kMaxWorkers = 8;

  ~RunPool() { Close(); }

  // Drops the runs not yet started and waits for those in progress; later calls return at once.
  void Close() {
    pool_.Close(/*drop_queued=*/true);
    pool_.Join();
  }

  void Submit(JobPtr job) { (void)pool_.TrySubmit([job = std::move(job)] { Execute(*job); }); }

 private:
  static void Execute(const Job& job);

  platform::chan::WorkerPool pool_{{.name = "sched-run",
                                    .threads = kMaxWorkers,
                                    .max_queued = 4096,
                                    .stack_bytes = platform::chan::kDeepStack,  // rules, reports
                                    .lazy = true,
                                    .idle_exit = std::chrono::seconds(30)}};
};

namespace {

// "job_" and the Unix time in nanoseconds; kept strictly increasing so two jobs made in the same
// nanosecond (or after the wall clock stepped back) never share an id.
std::string GenerateJobID(Time now) {
  static std::atomic<int64_t> last{0};
  int64_t ns = now.UnixNanoseconds();
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    next = ns > prev ? ns : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("job_{}", next);
}

Duration UnitSpan(int64_t unit) {
  switch (unit) {
    case 1: return Duration::Seconds(1);
    case 2: return Duration::Minutes(1);
    case 3: return Duration::Hours(1);
    case 4: return Duration::Hours(24);
    case 5: return Duration::Hours(168);
    default: return Duration{0};
  }
}

// Today's local date at hh:mm plus `days` calendar days.
Time LocalDayAt(const timefmt::Fields& f, int64_t days, int hour, int minute) {
  return timefmt::DateLocal(f.year, f.month, f.day + days, hour, minute, 0, 0);
}

}  // namespace

void RunPool::Execute(const Job& job) {
  try {
    job.task_();
  } catch (const std::exception& e) {
    rlog::Trace(7, "executeTask", "Panic in job {}: {}\n", job.Name(), e.what());
  } catch (...) {
    rlog::Trace(7, "executeTask", "Panic in job {}: {}\n", job.Name(), "unknown exception");
  }
}

Time CalculateNextRun(Time now, int hour, int minute) {
  now = now.Local();
  auto f = timefmt::FieldsOf(now);
  Time target = LocalDayAt(f, 0, hour, minute);
  if (!now.After(target)) return target;
  // The same time of day on the next calendar day, so a daylight-saving change does not shift it.
  return LocalDayAt(f, 1, hour, minute);
}

Time CalculateNextBoundary(Time now, Duration d) {
  now = now.Local();
  auto f = timefmt::FieldsOf(now);
  const Duration hour = Duration::Hours(1);
  if (d == Duration::Hours(12)) {
    return f.hour < 12 ? LocalDayAt(f, 0, 12, 0) : LocalDayAt(f, 1, 0, 0);
  }
  if (d == Duration::Hours(24)) return LocalDayAt(f, 1, 0, 0);
  if (d == Duration::Hours(168)) return LocalDayAt(f, 7 - f.weekday, 0, 0);
  int64_t n = d.ns / hour.ns;
  if (n >= 1 && n <= 23 && n * hour.ns == d.ns) {
    Time midnight = LocalDayAt(f, 0, 0, 0);
    int64_t elapsed_hours = now.Sub(midnight).ns / hour.ns;
    int64_t k = (elapsed_hours / n + 1) * n;
    if (k >= 24) return LocalDayAt(f, 1, 0, 0);
    return midnight.Add(hour * k);
  }
  if (d.ns <= 0) return now.Add(d);
  // The first multiple of d, counted from the zero time, after now (half-way rounds up).
  Time down = now.Truncate(d);
  Duration r = now.Sub(down);
  Time rounded = (r.ns < d.ns - r.ns) ? down : down.Add(d);
  if (!rounded.After(now)) rounded = rounded.Add(d);
  return rounded;
}

Job::Job(platform::chan::Clock* clock, Duration interval) : clock_(clock), id_(GenerateJobID(clock->Now())) {
  schedule_.interval = interval;
}

Time Job::NextRun() const {
  std::shared_lock lock(next_mu_);
  return nextRun_;
}

void Job::SetNextRun() {
  Time from = clock_->Now();
  {
    // After a run, the next one comes strictly after the time that run was due, even when the clock reads
    // that very instant or has been stepped back behind it since the tick: counted from the clock alone,
    // a daily job would be due again at the same time of day and run twice.
    std::shared_lock lock(next_mu_);
    if (!nextRun_.IsZero() && !from.After(nextRun_)) from = nextRun_.Add(Duration{1});
  }
  Time next = schedule_.specified ? CalculateNextRun(from, schedule_.hourOfDay, schedule_.minOfHour)
                                  : CalculateNextBoundary(from, schedule_.interval);
  std::unique_lock lock(next_mu_);
  nextRun_ = next;
}

Status Job::At(std::string_view hhmm) {
  auto t = timefmt::Parse(timefmt::kHourMinute, hhmm, timefmt::DefaultZone::kUTC);
  if (!t) return Fail(Error::Wrap("invalid time format", t.error()));
  auto f = timefmt::FieldsOf(*t);
  schedule_.hourOfDay = f.hour;
  schedule_.minOfHour = f.minute;
  schedule_.specified = true;
  return Ok();
}

Status Job::Do(std::string name, JobFunc task) {
  if (!task) return Fail("task cannot be nil");
  name_ = std::move(name);
  task_ = std::move(task);
  SetNextRun();
  return Ok();
}

Cron::Cron(platform::chan::Clock* clock) : clock_(clock), pool_(std::make_unique<RunPool>()) {}

Cron::~Cron() { Close(); }

void Cron::Close() {
  platform::chan::Periodic tick;
  {
    std::unique_lock lock(mu_);
    running_ = false;
    stopped_ = true;
    tick = std::move(tick_);
  }
  tick.Stop();     // waits for a tick in progress, after which no run is submitted
  pool_->Close();  // waits for runs in progress
}

JobPtr Cron::Every(Duration interval) { return JobPtr(new Job(clock_, interval)); }
JobPtr Cron::Daily() { return Every(Duration::Hours(24)); }

void Cron::Add(JobPtr job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
}

Status Cron::Unregister(const JobPtr& job) {
  if (!job) return Fail("cannot unregister nil job");
  std::unique_lock lock(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if ((*it)->ID() == job->ID()) {
      jobs_.erase(it);
      return Ok();
    }
  }
  return Fail("job not found");
}

size_t Cron::Size() const {
  std::shared_lock lock(mu_);
  return jobs_.size();
}

void Cron::Start() {
  std::unique_lock lock(mu_);
  if (running_ || stopped_) return;
  running_ = true;
  // On the clock's timer thread: a tick only hands due jobs to the run pool, which never waits. After a
  // long pause the next tick comes at once and the missed ones are not made up. It ticks with no job
  // due too (one wake-up a second): jobs run on whole seconds, and a job added or changed from any
  // thread is then due on the next tick without a wake-up of its own.
  tick_ = platform::chan::Periodic::Start(*clock_, kTick, kTick, [this](std::stop_token) { Tick(); });
}

void Cron::Stop() {
  platform::chan::Periodic tick;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    stopped_ = true;
    tick = std::move(tick_);
  }
  tick.Stop();
}

void Cron::Tick() {
  RunDueJobs(clock_->Now());
  ticks_.fetch_add(1);
}

void Cron::RunDueJobs(Time tick) {
  std::shared_lock lock(mu_);
  for (const auto& job : jobs_) {
    if (!tick.Before(job->NextRun())) {
      pool_->Submit(job);
      job->SetNextRun();
    }
  }
}

// ---- the process-wide scheduler ------------------------------------------------------------------------

namespace {

std::mutex current_mu;
std::shared_ptr<Cron> current;

std::shared_ptr<Cron> Current() {
  std::lock_guard lock(current_mu);
  return current;
}

}  // namespace

void Init(platform::chan::Clock* clock) {
  if (clock == nullptr) clock = &platform::chan::SystemClock();
  auto fresh = std::make_shared<Cron>(clock);
  std::shared_ptr<Cron> old;
  {
    std::lock_guard lock(current_mu);
    old = std::move(current);
    current = fresh;
  }
  // Closed here, not by whichever thread happens to drop the last reference: that may be one of its
  // own runs, and the caller may destroy the clock as soon as this returns.
  if (old) old->Close();
  fresh->Start();
}

void Shutdown() {
  std::shared_ptr<Cron> old;
  {
    std::lock_guard lock(current_mu);
    old = std::move(current);
  }
  if (old) old->Close();
}

JobPtr RegisterTaskWithParams(const SchedulerConfig& cfg, JobFunc task, std::string name) {
  constexpr std::string_view kTag = "scheduler.RegisterTaskWithParams";
  try {
    rlog::Trace(7, kTag, "Scheduling task {}, with config {{{} {} {} {}}}", name, cfg.FrequencyType, cfg.At,
                cfg.Unit, cfg.Duration);
    if (cfg.FrequencyType != 1 && cfg.At.empty()) return nullptr;
    auto cron = Current();
    if (!cron) return nullptr;
    if (!cfg.At.empty()) {
      auto probe = cron->Every(Duration{0});
      if (!probe->At(cfg.At)) return nullptr;
    }
    JobPtr job;
    if (cfg.FrequencyType == 1) {
      Duration span = UnitSpan(cfg.Unit);
      if (span.ns == 0) return nullptr;
      int64_t interval = 0;
      if (__builtin_mul_overflow(cfg.Duration, span.ns, &interval)) return nullptr;
      job = cron->Every(Duration{interval});
    } else if (cfg.FrequencyType == 2) {
      job = cron->Daily();
      if (auto st = job->At(cfg.At); !st) {
        rlog::Trace(7, kTag, "Error setting time: {}", st.error().Text());
        return nullptr;
      }
    } else {
      return nullptr;
    }
    if (auto st = job->Do(name, std::move(task)); !st) {
      rlog::Trace(7, kTag, "Error scheduling job: {}", st.error().Text());
      return nullptr;
    }
    rlog::Trace(7, kTag, "Scheduling task successful, {}, []", name);
    cron->Add(job);
    return job;
  } catch (const std::exception& e) {
    rlog::Trace(7, kTag, "Internal panic occurred: {}", e.what());
    rlog::Error(kTag, "Critical error occurred while scheduling job");
    return nullptr;
  }
}

void UnRegisterTask(const JobPtr& job) {
  rlog::Trace(5, "scheduler.UnRegisterTask", "Removing task successful, {}", job ? job->ID() : "<nil>");
  if (auto cron = Current()) (void)cron->Unregister(job);
}

uint64_t TickCount() {
  auto cron = Current();
  return cron ? cron->Ticks() : 0;
}

size_t JobCount() {
  auto cron = Current();
  return cron ? cron->Size() : 0;
}

}  // namespace vaxo::scheduler
