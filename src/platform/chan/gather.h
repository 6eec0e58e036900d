// Letting a stage's queue fill up a little before the stage looks at it again.
//
// A stage of a pipeline (a task that takes what is queued in one go, handles it and waits for more) that
// keeps ahead of its producers would otherwise take one value at a time: every value finds it asleep, and
// waking it costs the sending thread a system call and the stage a switch back in (or, while it spins
// before sleeping, a core). After a short batch such a stage pauses for a moment instead, and the next
// look finds whatever came meanwhile: under a steady trickle it wakes once a pause rather than once a
// value, and nobody has to wake it. A batch that was full means the stage is behind: it goes on at once.
//
//   while (ch.ReceiveMany(&batch, kBatch, stop) > 0) {
//     Handle(batch);
//     const size_t taken = batch.size();
//     batch.clear();
//     chan::GatherAfter(taken, kBatch, stop);
//   }
//
// The pause delays a value by at most kGatherPause on its way through the stage, and costs an idle stage
// nothing: it pauses only after it found something to do. A stage does not pause after values whose
// senders wait for them (an acknowledgement sent once they are written): such a sender sends its next value
// only once answered, so nothing gathers meanwhile and the pause would only hold up every answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <thread>

namespace vaxo::platform::chan {

inline constexpr std::chrono::microseconds kGatherPause{500};

// Pauses kGatherPause when `taken` (what the stage took in one go) is less than `full`, no stop is
// requested and nothing taken was `awaited` by its sender.
inline void GatherAfter(size_t taken, size_t full, const std::stop_token& stop = {}, bool awaited = false) {
  if (taken < full && !awaited && !stop.stop_requested()) std::this_thread::sleep_for(kGatherPause);
}

// Whether any of `values` carries an acknowledgement its sender waits for (`ack` member, through a pointer).
template <typename Range>
bool AnyAwaited(const Range& values) {
  for (const auto& v : values) {
    if (v && v->ack) return true;
  }
  return false;
}

}  // namespace vaxo::platform::chan
