// Named error counters.
//
// Repeated errors of one kind (a device that keeps sending malformed data, a misconfigured rule action)
// are counted under a named statistic instead of being logged every time. Stats holds those counters;
// registry.h ties callers' tags to them and decides which errors are written.
//
// Stats is safe to share between threads: one mutex guards every operation for its whole run, so a
// snapshot (GetStatsAsArray) is one consistent picture.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo::stats {

// One statistic. JSON keys: "name", "disp_name", "desc", "val".
struct Counter {
  std::string Name;      // the key of the counter
  std::string DispName;  // display name
  std::string Desc;      // description
  uint32_t Val = 0;      // errors since registration or the last clearing; stops at the 32-bit maximum

  bool operator==(const Counter&) const = default;
};

class Stats {
 public:
  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Puts a new counter with value 0 under `name`, replacing any counter of that name.
  void Reg(std::string_view name, std::string_view dispName, std::string_view desc);

  // Adds 1 to the counter of `name`; does nothing when there is none. A counter at the 32-bit maximum
  // stays there rather than wrapping to 0 (which would read as "no error since clearing").
  void Inc(std::string_view name);

  // The value of the counter of `name`, 0 when there is none.
  uint32_t Get(std::string_view name) const;

  // Sets every counter's value to 0; names, display names and descriptions stay.
  void ResetAll();

  // A copy of every counter, taken under the lock. Sorted by name (callers must not rely on an order).
  std::vector<Counter> GetStatsAsArray() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Counter, std::less<>> counters_;
};

}  // namespace vaxo::stats
