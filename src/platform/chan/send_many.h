// Sending a run of values on a channel with as few hand-offs as the room in its buffer allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <stop_token>
#include <utility>

#include "platform/chan/chan.h"

namespace vaxo::platform::chan {

// Delivers the values in order, waiting for room as Send does: what fits goes in under one lock (a parked
// receiver is woken once for all of it), and a value that finds the buffer full waits until the receiver
// has made room, after which the next run goes in together again. Returns how many were delivered, fewer
// than all only when the channel is closed or a stop is requested on `stop`: those are moved from, the
// rest are untouched.
template <typename T>
size_t SendMany(Chan<T>& ch, std::span<T> values, std::stop_token stop = {}) {
  size_t n = 0;
  while (n < values.size()) {
    n += ch.TrySendMany(values.subspan(n));
    if (n == values.size()) break;
    if (!ch.Send(std::move(values[n]), stop)) break;
    ++n;
  }
  return n;
}

// SendMany, but giving up once `timeout` has passed since the call with values still waiting for room.
// Returns how many were delivered; fewer than all also when the time ran out (the rest are untouched).
template <typename T>
size_t SendManyFor(Chan<T>& ch, std::span<T> values, base::Duration timeout, std::stop_token stop = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.ns);
  size_t n = 0;
  while (n < values.size()) {
    n += ch.TrySendMany(values.subspan(n));
    if (n == values.size()) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ch.SendFor(std::move(values[n]), base::Duration::Nanoseconds(left.count()), stop)) break;
    ++n;
  }
  return n;
}

}  // namespace vaxo::platform::chan
