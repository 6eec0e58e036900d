/*
 * Samples the process's memory use and thread count and publishes them from a background task.
 * Each round of the task reads a Diagnostics, prints it, turns it into a query URL with
 * DiagnosticsURL and posts that to the local listener.
 */
#include "start/diagnostics.h"

#include <malloc.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "configs/configs.h"
#include "httpclient/httpclient.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "rlog/rlog.h"

namespace vaxo::start {

namespace {

constexpr auto kPeriod = platform::base::Duration::Seconds(10);

// Finds the line starting with "Threads:" and parses what follows its 8 characters; strtoull skips
// the blank space, so "Threads:\t12" gives 12. Without such a line the result is 0.
uint64_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace

Diagnostics ReadDiagnostics() {
  struct mallinfo2 mi = mallinfo2();
  Diagnostics d;
  d.heapAlloc = mi.uordblks;
  // Blocks that malloc maps directly are counted apart from uordblks, so they are added here.
  d.memAlloc = mi.uordblks + mi.hblkhd;
  d.memTotalAlloc = mi.arena + mi.hblkhd;
  d.numGoroutines = threadCount();
  return d;
}

std::string DiagnosticsURL(const std::string& port, const Diagnostics& d) {
  return fmt::format(
      "http://localhost:{}/v1/data/for/vaxostats?memAlloc={}&memTotalAlloc={}&heapAlloc={}&numGC={}&numGoroutines={}",
      port, d.memAlloc, d.memTotalAlloc, d.heapAlloc, d.numGC, d.numGoroutines);
}

platform::chan::Task StartDiagnosticsPublisher() {
  const std::string port = configs::GetString("dapi", "Port");
  return platform::chan::Task::Start("diagnostics", [port](std::stop_token stop) {
    auto& clock = platform::chan::SystemClock();
    // The wait comes first, so nothing is published until one period has passed.
    while (clock.SleepFor(kPeriod, stop)) {
      Diagnostics d = ReadDiagnostics();
      std::string out = fmt::format("Alloc\tTotalAlloc\tHeapAlloc\tNumGC\tNumGoroutines\n{} {} {} {} {}\n",
                                    d.memAlloc, d.memTotalAlloc, d.heapAlloc, d.numGC, d.numGoroutines);
      std::fputs(out.c_str(), stdout);
      std::fflush(stdout);
      d.numGoroutines = threadCount();
      auto r = httpclient::SendRequest(DiagnosticsURL(port, d), "POST", {}, {});
      // A failed post is only logged; the next round tries again with new figures.
      if (!r) rlog::Trace(7, "publishDiagnostics", "Error while posting diagnostics data, {}", r.error().Text());
    }
  });
}

}  // namespace vaxo::start
