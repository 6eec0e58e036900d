#include "platform/chan/chan.h"

namespace vaxo::platform::chan::internal {

Selected SelectOver(SelectCase* const* cases, size_t n, const WaitLimit& limit) {
  const bool wait = !limit.timeout || limit.timeout->ns > 0;
  const std::optional<SteadyTime> deadline = limit.timeout ? DeadlineAfter(*limit.timeout) : std::nullopt;
  Waiter waiter;
  // Look at the cases from a random start, parking on each that is not ready, until one is ready or the
  // waiter is claimed by a case parked earlier.
  const size_t start = SelectRandom() % n;
  bool claimed = false;
  for (size_t k = 0; k < n && !claimed; ++k) {
    const size_t i = (start + k) % n;
    claimed = cases[i]->CompleteOrPark(waiter, static_cast<int>(i), wait);
  }
  if (!claimed) {
    if (!wait) return Selected{};
    const auto end = waiter.Wait(deadline, limit.stop);
    if (end != Waiter::End::kClaimed) {
      // Giving up races with channels completing a case; the claim decides which one happened.
      waiter.Claim(end == Waiter::End::kTimedOut ? Waiter::kTimedOut : Waiter::kStopped, false);
    }
  }
  for (size_t i = 0; i < n; ++i) cases[i]->Unpark();
  return Selected{waiter.index(), waiter.ok()};
}

}  // namespace vaxo::platform::chan::internal
