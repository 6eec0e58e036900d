/*
 * Reads and raises the soft descriptor limit and derives from it the reserves that listeners leave
 * free. The limit is asked for anew at each call, so a change takes effect at once.
 */
#include "platform/base/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace vaxo::platform::base {

int64_t RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur != rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return DescriptorLimit();
}

int64_t DescriptorLimit() {
  struct rlimit rl {};
  // No limit counts as unknown too, which makes the reserve test false.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(rl.rlim_cur);
}

bool WithinDescriptorReserve(int fd, int64_t reserve) {
  if (reserve <= 0 || fd < 0) return false;
  int64_t limit = DescriptorLimit();
  // With limit 1024 and reserve 64, descriptors from 960 up are within.
  return limit > 0 && static_cast<int64_t>(fd) >= limit - reserve;
}

namespace {
int64_t Share(int64_t divisor, int64_t floor) {
  int64_t limit = DescriptorLimit();
  if (limit <= 0) return floor;
  // A limit of 4096 gives 4096 / 8 = 512; one of 512 gives 64, so the floor of 128 applies.
  return std::max(floor, limit / divisor);
}
}  // namespace

int64_t CollectorDescriptorReserve() { return Share(8, 128); }
int64_t ServiceDescriptorReserve() { return Share(16, 64); }

}  // namespace vaxo::platform::base
