// Helpers shared by this package's tests.
#pragma once

#include <chrono>
#include <thread>

namespace vaxo::platform::chan {

// Polls `cond` until it holds or `limit` passes; true when it held.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vaxo::platform::chan
