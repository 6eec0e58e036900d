// Helpers shared by this package's tests.
#pragma once

#include <chrono>
#include <thread>

#include "platform/chan/chan.h"
#include "platform/testing/eventually.h"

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

using platform::testing::Eventually;

}  // namespace vaxo::platform::chan
