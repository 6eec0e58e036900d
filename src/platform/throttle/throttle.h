// Slows repeated failures: a record per key (a login name, a client address) of its failed attempts in
// a row, from which the time an attempt for that key must wait before it is judged at all.
//
//   throttle::FailureThrottle byAddress(clock, {});
//   base::Duration wait = byAddress.Wait(addr);   // 0: judge now; else wait, or refuse, this long
//   ... judge the attempt ...
//   ok ? byAddress.Succeeded(addr) : byAddress.Failed(addr);
//
// The first `free` failures in a row cost nothing; each one after them makes the next attempt wait
// `first`, then twice as long each time, never longer than `longest`. The wait runs from the latest
// failure. A key left without failures for `forget` starts afresh, and at most `max_keys` keys are kept,
// each by at most its first `max_key_bytes` bytes, so an attacker's stream of fresh or long keys costs a
// bounded amount of memory. When the table is full, the key whose latest failure is oldest among those
// no longer made to wait goes first; a key that still waits is never dropped for a new one (the new key
// then goes unrecorded until one ends its wait), so a spray of fresh names cannot erase the record of
// the name under attack.
//
// A caller that answers a failure late instead of delaying the next attempt (FailedHeld) gets how long to
// hold that answer; failures recorded at once are held one after the other, each its penalty after the
// one before, so that attempts made in parallel cannot share one wait.
//
// Safe to share between threads. Times come from the clock's monotonic reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/time.h"
#include "platform/chan/clock.h"

namespace vaxo::platform::throttle {

namespace base = platform::base;

struct Options {
  int free = 3;
  base::Duration first = base::Duration::Seconds(1);
  base::Duration longest = base::Duration::Seconds(30);
  base::Duration forget = base::Duration::Minutes(15);
  size_t max_keys = 4096;
  size_t max_key_bytes = 256;  // longer keys count by their beginning
};

class FailureThrottle {
 public:
  // `clock` must outlive this object.
  FailureThrottle(chan::Clock& clock, Options options);
  FailureThrottle(const FailureThrottle&) = delete;
  FailureThrottle& operator=(const FailureThrottle&) = delete;

  // How long from now an attempt for `key` must wait before it is judged; zero when it may be judged at
  // once.
  base::Duration Wait(std::string_view key);
  // Records a failed attempt for `key`.
  void Failed(std::string_view key);
  // Records a failed attempt for `key` whose answer is held back, and returns how long from now to hold
  // it: the penalty of the failures so far, counted from the later of now and the end of the previous
  // held answer.
  base::Duration FailedHeld(std::string_view key);
  // Forgets the failures of `key`.
  void Succeeded(std::string_view key);

  // The wait that `failures` failures in a row impose after the latest one.
  base::Duration Penalty(int64_t failures) const;

 private:
  struct Entry {
    int64_t failures = 0;
    base::Duration last;  // monotonic reading of the latest failure (FailedHeld: the end of its hold)
  };
  // Whether the entry still makes attempts wait at `now`.
  bool penalisedAt(const Entry& e, base::Duration now) const { return now < e.last + Penalty(e.failures); }
  // The entry of `key`, made when there is room (null when there is none). mu_ held.
  Entry* recordLocked(std::string_view key, base::Duration now);
  std::string keyOf(std::string_view key) const { return std::string(key.substr(0, options_.max_key_bytes)); }
  // Drops forgotten entries, then the oldest of those that no longer wait while there is no room for
  // one more; false when every kept key still waits. mu_ held.
  bool makeRoomLocked(base::Duration now);

  chan::Clock& clock_;
  const Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vaxo::platform::throttle
