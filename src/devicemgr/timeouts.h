// The activity time-outs of the device registry: one armed entry per device, each with its own expiry,
// swept on a fixed period by a periodic job of the clock (run on the background pool, not a thread of
// its own). Internal to devicemgr.
//
// Arming an entry that is already armed replaces its expiry, so every message pushes the expiry back. An
// entry has expired when the clock's monotonic reading is past its expiry at a sweep; each sweep removes
// the expired entries and then calls the callback once per entry, one after another, in the sweep job
// and outside the cache's lock (so the callback may arm again).
//
// Thread safety: Arm, Remove, Armed and Sweeps may be called from any thread. The callback must not
// destroy the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "platform/chan/periodic.h"

namespace vaxo::devicemgr::internal {

class TimeoutCache {
 public:
  using Callback = std::function<void(const std::string& key, std::stop_token stop)>;

  // Starts the sweep job: the first sweep one `period` after construction, then every `period`. The
  // callback gets the job's stop token so that a blocking hand-off can give up when the cache goes.
  TimeoutCache(std::shared_ptr<platform::chan::Clock> clock, platform::base::Duration period,
               Callback on_expired);
  // Stops the sweep job and waits for a sweep in progress. Called from the sweep itself (the callback
  // dropped the last owner), it only asks the sweep to stop: it makes no further callback.
  ~TimeoutCache();
  TimeoutCache(const TimeoutCache&) = delete;
  TimeoutCache& operator=(const TimeoutCache&) = delete;

  // Arms `key` to expire `ttl` from now, replacing any earlier expiry.
  void Arm(const std::string& key, platform::base::Duration ttl);
  // Disarms `key`; its expiry never produces a callback. Unknown keys are ignored.
  void Remove(const std::string& key);
  bool Armed(const std::string& key) const;

  // Sweeps completed so far (diagnostics and tests: lets a caller wait for the sweep of a tick).
  uint64_t Sweeps() const;

 private:
  // Shared with the sweep job, which may outlive the cache by the end of one callback.
  struct State {
    std::shared_ptr<platform::chan::Clock> clock;
    platform::base::Duration period;
    Callback on_expired;
    std::mutex mu;  // guards expiry and sweeps
    std::unordered_map<std::string, platform::base::Duration> expiry;  // key -> monotonic expiry
    uint64_t sweeps = 0;
  };
  // Whether a key has expired (on the timer thread, before a sweep is handed to the pool); counts the
  // tick as a sweep when none has.
  static bool anyExpired(State& state);
  static void sweep(const std::shared_ptr<State>& state, const std::stop_token& stop);

  std::shared_ptr<State> state_;
  platform::chan::Periodic job_;
};

}  // namespace vaxo::devicemgr::internal
