// Waiting in tests: a test waits on a condition with a time limit, never a fixed sleep and never without
// a bound, so that a fault fails one check instead of hanging the whole test program.
#pragma once

#include <chrono>
#include <thread>

namespace vaxo::platform::testing {

// How long Eventually waits unless told otherwise: long enough for a loaded machine and a sanitizer or
// emulated build, short enough that a hung condition costs seconds, not the CI's time limit.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(10);

// Polls `cond` (about every millisecond) until it holds or `limit` passes; true when it held. The
// condition is asked once more at the end, so a limit of zero asks it once.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<bool>(cond());
}

}  // namespace vaxo::platform::testing
