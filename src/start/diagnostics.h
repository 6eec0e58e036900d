// The diagnostics publisher: with the configuration file's `dbg_profile` set, a task that every 10
// seconds prints the process's memory figures and thread count on standard output and posts them, with
// an empty body, to the HTTP data listener's /v1/data/for/vaxostats (port "dapi"/"Port" read once), so
// that they become metrics of the node "vaxostats".
//
// The start sequence owns the task and the stop sequence ends it (its wait between posts is cut short), so
// a restart leaves one publisher. Thread safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/chan/task.h"

namespace vaxo::start {

// The five figures, under the names the posted query uses.
struct Diagnostics {
  uint64_t memAlloc = 0;       // bytes allocated and in use
  uint64_t memTotalAlloc = 0;  // bytes the allocator holds from the system (this allocator keeps no running total)
  uint64_t heapAlloc = 0;      // bytes in use on the main heap
  uint64_t numGC = 0;          // always 0: memory is not garbage-collected here
  uint64_t numGoroutines = 0;  // threads of the process
};

// Reads the figures now.
Diagnostics ReadDiagnostics();

// The URL the figures are posted to for `port`.
std::string DiagnosticsURL(const std::string& port, const Diagnostics& d);

// Starts the publisher; it runs until the returned task is stopped or destroyed.
platform::chan::Task StartDiagnosticsPublisher();

}  // namespace vaxo::start
