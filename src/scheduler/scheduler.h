// Recurring work for the rest of the server.
//
// Scheduled rules, Modbus and LabJack polling, the plug-in collector's scheduled commands and the ping
// monitor's checks each register a function with a schedule, keep the Job handle they get back and pass
// it to UnRegisterTask when they stop or change. A job either recurs at an interval whose runs are aligned
// to clock boundaries (every 15 minutes runs at :00, :15, :30 and :45), or runs once a day at a time of
// day. One process-wide scheduler looks at its jobs once a second (a periodic job on the clock's timer
// thread) and starts every due job on a worker of its own, so a slow job never delays the others or the
// tick.
//
// Init replaces the current scheduler (the start sequence calls it on every start, also on a restart
// inside the process): the old one stops and its jobs are dropped.
//
// Other threads may still hold the old scheduler for a moment (a run that registers or removes a job, a
// counter read) when Init or Shutdown retires it, so its end does not wait for its last holder: Init and
// Shutdown close it themselves, and return only when its tick has ended and no run of it goes on.
//
// Everything here is safe to call from any thread. Lock order: Cron::mu_ before RunPool's lock; the
// current-scheduler lock is never held while calling into a Cron.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "platform/chan/periodic.h"

namespace vaxo::scheduler {

using platform::base::Duration;
using platform::base::Result;
using platform::base::Status;
using platform::base::Time;

// How other subsystems keep a schedule in their own stored settings.
// JSON keys: "frequencyType", "at", "unit", "duration".
struct SchedulerConfig {
  int64_t FrequencyType = 0;  // 1: every Duration x Unit; 2: once a day at At
  std::string At;             // "HH:MM" on a 24-hour clock
  int64_t Unit = 0;           // 1 seconds, 2 minutes, 3 hours, 4 days, 5 weeks
  int64_t Duration = 0;       // number of units
};

// A task bound to its arguments. Callers bind arguments with a lambda; the compiler checks that they fit.
using JobFunc = std::function<void()>;

// When a job runs: every `interval`, aligned to clock boundaries, or (specified) once a day at
// hourOfDay:minOfHour local time.
struct Schedule {
  platform::base::Duration interval;
  int hourOfDay = 0;
  int minOfHour = 0;
  bool specified = false;  // true for a daily job
};

// One scheduled task, shared (JobPtr) by the Cron that lists it and the registrant, which keeps it only
// to hand it back to Unregister/UnRegisterTask. A Cron makes it (Every, Daily); the registrant sets it
// up with At (daily jobs) and then Do, from one thread, before the job is listed with Add. Once listed,
// only the Cron changes it: its id, name, task and schedule stay as they are, and its next run is set
// anew after each run. ID, Name and GetSchedule may be read from any thread after Add, NextRun at any
// time (it has a lock of its own).
class Job {
 public:
  // A unique text made when the job is; Unregister finds the job by it.
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const Schedule& GetSchedule() const { return schedule_; }
  // When the job runs next; the zero time until Do has set it.
  Time NextRun() const;

  // Turns the job into a daily job at `hhmm` (hour of one or two digits 0-23, colon, two-digit minute).
  // Error: "invalid time format: <reason>".
  Status At(std::string_view hhmm);
  // Binds the task and sets the first run (the next boundary, or the next occurrence of the time of day).
  // Error: "task cannot be nil".
  Status Do(std::string name, JobFunc task);

 private:
  friend class Cron;
  friend class RunPool;
  Job(platform::chan::Clock* clock, Duration interval);
  // From the clock's current time; after a run, strictly after the time that run was due.
  void SetNextRun();

  platform::chan::Clock* clock_;
  std::string name_;
  JobFunc task_;
  Schedule schedule_;
  mutable std::shared_mutex next_mu_;
  Time nextRun_;
  std::string id_;
};

using JobPtr = std::shared_ptr<Job>;

class RunPool;

// A list of jobs and the one-second tick that starts those that are due.
class Cron {
 public:
  explicit Cron(platform::chan::Clock* clock);
  ~Cron();  // stops the tick and waits for running jobs
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // A new job with the given interval (not yet listed).
  JobPtr Every(Duration interval);
  // Every(24 hours).
  JobPtr Daily();
  // Lists a job whose task and first run are set.
  void Add(JobPtr job);
  // Removes the first job with the same id. Errors: "cannot unregister nil job", "job not found".
  Status Unregister(const JobPtr& job);

  // Starts the tick (once), a periodic job on the clock's timer thread; Stop ends it and waits for a tick
  // in progress. A stopped Cron is not started again.
  void Start();
  void Stop();
  // Stops the tick and waits for it to end, drops the runs not yet started and waits for those in
  // progress. Later calls return at once. Must not be called from one of this Cron's runs (nor may the
  // last reference to a Cron that was not closed be dropped there).
  void Close();

  // One tick: starts every job whose next run is at or before `tick` and sets its next run anew from
  // the clock's current time, never at or before the time the started run was due.
  void RunDueJobs(Time tick);

  size_t Size() const;
  // Ticks handled since Start (for diagnostics and tests).
  uint64_t Ticks() const { return ticks_.load(); }

 private:
  static constexpr Duration kTick = Duration::Seconds(1);
  void Tick();

  platform::chan::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::vector<JobPtr> jobs_;
  bool running_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> ticks_{0};
  std::unique_ptr<RunPool> pool_;
  platform::chan::Periodic tick_;  // on the clock's timer thread
};

// The next occurrence of h:m in the local zone, today when not yet passed, else tomorrow.
Time CalculateNextRun(Time now, int hour, int minute);
// The next aligned boundary of an interval after `now` (local zone for whole hours and days).
Time CalculateNextBoundary(Time now, Duration interval);

// Makes a new current scheduler (closing the previous one and dropping its jobs) and starts its tick.
// `clock` defaults to the system clock; tests pass a FakeClock that must outlive the scheduler (until
// the next Init or Shutdown). Returns at once: nothing in the start sequence waits for the first tick.
void Init(platform::chan::Clock* clock = nullptr);

// Closes and drops the current scheduler (the stop sequence, tests): when it returns, the tick no
// longer waits on the clock and no run of the scheduler goes on. Not to be called from a scheduled run.
void Shutdown();

// Registers `task` on the current scheduler. Returns no job (nullptr) when the configuration is invalid
// or the task is empty; every refusal is only traced. `name` is what traces call the task.
JobPtr RegisterTaskWithParams(const SchedulerConfig& cfg, JobFunc task, std::string name = "task");

// Removes a job from the current scheduler; nullptr or a job that is not listed is ignored. A run that
// has already started goes on to its end.
void UnRegisterTask(const JobPtr& job);

// Number of jobs of the current scheduler (0 when none).
size_t JobCount();
// Ticks handled by the current scheduler (0 when none).
uint64_t TickCount();

}  // namespace vaxo::scheduler
