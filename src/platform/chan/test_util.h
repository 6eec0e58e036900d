// Helpers shared by this package's tests.
#pragma once

#include <chrono>
#include <thread>

#include "platform/chan/chan.h"

namespace vaxo::platform::chan {

namespace internal {
struct ChanPeer {
  // Threads parked on `ch` (receivers that gave up may linger until the next operation drops them).
  template <typename T>
  static size_t Parked(Chan<T>& ch) {
    std::lock_guard lock(ch.mu_);
    return ch.sendq_.Size() + ch.recvq_.Size();
  }
};
}  // namespace internal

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
