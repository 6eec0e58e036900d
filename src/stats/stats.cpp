/*
 * Keeps the counters in a map keyed by name, which is what sorts the snapshot. Each method locks
 * the one mutex itself, so none may call another: std::mutex is not recursive.
 */
#include "stats/stats.h"

#include <limits>

namespace vaxo::stats {

void Stats::Reg(std::string_view name, std::string_view dispName, std::string_view desc) {
  std::lock_guard lock(mu_);
  counters_.insert_or_assign(std::string(name),
                             Counter{std::string(name), std::string(dispName), std::string(desc), 0});
}

void Stats::Inc(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) return;
  if (it->second.Val < std::numeric_limits<uint32_t>::max()) ++it->second.Val;
}

uint32_t Stats::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  // Missing and idle counters look alike here; RegisterStat and CountOccurrence build on that.
  return it == counters_.end() ? 0 : it->second.Val;
}

void Stats::ResetAll() {
  std::lock_guard lock(mu_);
  for (auto& [name, counter] : counters_) counter.Val = 0;
}

std::vector<Counter> Stats::GetStatsAsArray() const {
  std::lock_guard lock(mu_);
  std::vector<Counter> out;
  out.reserve(counters_.size());
  for (const auto& [name, counter] : counters_) out.push_back(counter);
  return out;
}

}  // namespace vaxo::stats
