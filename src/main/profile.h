// Profiling of the whole run, asked for by the configuration file's `dbg_profile`: "cpu" samples the CPU
// into cpu.pprof, any other non-empty text profiles the heap into mem.pprof.*.heap, both in the working
// directory, until StopProfiling (main's return).
//
// CPU profiling comes from gperftools' profiler library, linked into the program for this alone and idle
// unless started. Heap profiling needs gperftools' allocator in place of the system's, which is not linked
// in (it would replace every allocation of every run): start the program with that allocator preloaded
// (LD_PRELOAD=libtcmalloc.so.4) to profile the heap; without it a line on standard output says so.
#pragma once

#include <string>

namespace vaxo::mainentry {

// Starts profiling for a non-empty `mode`; a line on standard output tells what runs.
void StartProfiling(const std::string& mode);
// Stops and writes what StartProfiling started; nothing otherwise.
void StopProfiling();

}  // namespace vaxo::mainentry
