/*
 * Starts at most one profiler for the run and later stops the same one. The variable `running`
 * links the two calls: StartProfiling sets it only once a profiler has been started, and
 * StopProfiling uses it to choose what to end. It has no lock, so the calls must not overlap. The
 * CPU profiler is bound at build time, the heap profiler looked up by name at run time.
 */
#include "main/profile.h"

#include <dlfcn.h>

#include <cstdio>

#ifdef VAXO_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace vaxo::mainentry {

namespace {

enum class Running { kNone, kCPU, kHeap };
Running running = Running::kNone;

using HeapStartFn = void (*)(const char*);  // also HeapProfilerDump
using HeapStopFn = void (*)();

}  // namespace

void StartProfiling(const std::string& mode) {
  // A second start while one is active is ignored, so the first mode stays in force.
  if (mode.empty() || running != Running::kNone) return;
  if (mode == "cpu") {
#ifdef VAXO_HAVE_PROFILER
    if (ProfilerStart("cpu.pprof")) {
      running = Running::kCPU;
      std::puts("CPU profiling into cpu.pprof");
    } else {
      std::puts("CPU profiling could not start");
    }
#else
    std::puts("CPU profiling is not part of this build");
#endif
    return;
  }
  // The heap profiler lives in gperftools' allocator: present only when it was preloaded.
  auto start = reinterpret_cast<HeapStartFn>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  if (start == nullptr) {
    std::puts("Memory profiling needs gperftools' allocator: start with LD_PRELOAD=libtcmalloc.so.4");
    return;
  }
  start("mem.pprof");
  running = Running::kHeap;
  std::puts("Memory profiling into mem.pprof");
}

void StopProfiling() {
  switch (running) {
    case Running::kNone:
      return;
    case Running::kCPU:
#ifdef VAXO_HAVE_PROFILER
      ProfilerStop();
#endif
      break;
    case Running::kHeap: {
      auto dump = reinterpret_cast<HeapStartFn>(::dlsym(RTLD_DEFAULT, "HeapProfilerDump"));
      auto stop = reinterpret_cast<HeapStopFn>(::dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
      // The dump comes before the stop, while the profiler still holds its records, so that the
      // state at exit gets into a file.
      if (dump != nullptr) dump("exit");
      if (stop != nullptr) stop();
      break;
    }
  }
  // Cleared so that a second stop does nothing and a new start is possible.
  running = Running::kNone;
}

}  // namespace vaxo::mainentry
