// The process-wide error statistics and the table that ties caller tags to them.
//
// A caller tag names the calling package and function ("codec.execute"). Tags of errors that can repeat
// endlessly are tied to a named statistic; several tags may share one statistic, and then they share its
// counter and its first occurrence. The logging facility asks CountOccurrence for every warning and error:
// an error under a tied tag is written only while its statistic's counter is 0, and counted every time.
// Clearing the counters (ResetAll, or the clear handler) lets the next error of each statistic be written
// again.
//
// The counters live in memory only and start again from zero at every registerStaticStats (each start of
// the logging facility). The tag table lives for the whole process: tags added with RegisterStat stay
// across restarts, but until their subsystem registers them again their statistic has no counter, so
// their errors are written every time and counted nowhere.
//
// All functions are safe to call from any thread. Lock order: the table's reader-writer lock, then the
// mutex of Stats.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "stats/stats.h"

namespace vaxo::stats {

// Makes a new process-wide Stats holding the static statistics, every counter at 0, and ties the static
// caller tags to them. Tags added by RegisterStat stay in the table. Called by the logging facility's
// Initialize at every start.
void registerStaticStats();

// For statistics that subsystems add at run time. When a counter called `name` exists with a value other
// than 0, nothing happens (the tag stays untied). Otherwise a fresh counter (value 0, the given display
// name and description) replaces any counter of that name, and `tag` is tied to `name`.
void RegisterStat(std::string_view tag, std::string_view name, std::string_view dispName,
                  std::string_view desc);

// Adds 1 to the counter `name` of the process-wide Stats (nothing when there is none).
void IncStat(std::string_view name);

// What CountOccurrence found for a caller tag.
enum class Occurrence {
  kUntied,  // the tag names no statistic: write the line
  kFirst,   // the statistic's counter was 0: write the line (it has now been counted)
  kRepeat,  // the counter was above 0: do not write the line (it has been counted)
};

// First-occurrence logging for one warning or error: looks `tag` up and, when it names a statistic, reads
// whether that statistic's counter is 0 and then increments it. The read and the increment are separate
// steps, so two threads logging the same first error at the same moment may both get kFirst.
Occurrence CountOccurrence(std::string_view tag);

// The process-wide Stats, shared with the caller (it stays valid after a later registerStaticStats
// replaces it, but is then no longer the one that counts). Never null.
std::shared_ptr<Stats> CurrentStats();

}  // namespace vaxo::stats
