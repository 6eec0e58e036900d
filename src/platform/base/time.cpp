#include "platform/base/time.h"

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <limits>

namespace vaxo::platform::base {

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void SetName(std::array<char, 8>* out, std::string_view name) {
  out->fill(0);
  std::memcpy(out->data(), name.data(), std::min<size_t>(name.size(), out->size() - 1));
}

}  // namespace

namespace {

// The zone of one instant straight from the C library (which takes a process-wide lock).
void LocalZoneUncached(int64_t unix_sec, int32_t* offset, std::array<char, 8>* name) {
  std::tm tm{};
  // time_t is 64-bit on every supported target (32-bit builds use _TIME_BITS=64).
  auto t = static_cast<std::time_t>(unix_sec);
  if (static_cast<int64_t>(t) != unix_sec || localtime_r(&t, &tm) == nullptr) {
    *offset = 0;
    SetName(name, "UTC");
    return;
  }
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  SetName(name, tm.tm_zone != nullptr ? std::string_view(tm.tm_zone) : std::string_view());
}

// The zone of the last hour asked for, per thread: every reading stamped "now" asks for the same hour, and
// the C library's lookup serialises all threads. An hour is cached only when its first and last second
// have the same zone (no change inside it), and only for the TZ setting it was read under.
struct ZoneCache {
  bool valid = false;
  bool hasTZ = false;
  std::string tz;
  int64_t from = 0;  // [from, to) in Unix seconds
  int64_t to = 0;
  int32_t offset = 0;
  std::array<char, 8> name{};
};

}  // namespace

void LocalZoneAt(int64_t unix_sec, int32_t* offset, std::array<char, 8>* name) {
  thread_local ZoneCache cache;
  const char* tz = std::getenv("TZ");
  const bool sameTZ = cache.valid && cache.hasTZ == (tz != nullptr) && (tz == nullptr || cache.tz == tz);
  if (sameTZ && unix_sec >= cache.from && unix_sec < cache.to) {
    *offset = cache.offset;
    *name = cache.name;
    return;
  }
  LocalZoneUncached(unix_sec, offset, name);
  constexpr int64_t kHour = 3600;
  if (unix_sec <= std::numeric_limits<int64_t>::min() + kHour || unix_sec >= std::numeric_limits<int64_t>::max() - kHour) {
    return;
  }
  const int64_t from = FloorDiv(unix_sec, kHour) * kHour;
  int32_t first = 0, last = 0;
  std::array<char, 8> firstName{}, lastName{};
  LocalZoneUncached(from, &first, &firstName);
  LocalZoneUncached(from + kHour - 1, &last, &lastName);
  if (first != *offset || last != *offset || firstName != *name || lastName != *name) {
    cache.valid = false;
    return;
  }
  cache.valid = true;
  cache.hasTZ = tz != nullptr;
  cache.tz = tz != nullptr ? tz : "";
  cache.from = from;
  cache.to = from + kHour;
  cache.offset = *offset;
  cache.name = *name;
}

Time Time::Now() { return NowUTC().Local(); }

Time Time::NowUTC() {
  // time_t is 64-bit on every supported target (32-bit builds use _TIME_BITS=64), so this is the time64
  // clock_gettime there.
  static_assert(sizeof(std::time_t) == 8, "the wall clock needs a 64-bit time_t");
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return FromSystemClock(std::chrono::system_clock::now());
  return Unix(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  if (nsec < 0 || nsec >= kNanosPerSec) {
    int64_t carry = FloorDiv(nsec, kNanosPerSec);
    sec += carry;
    nsec -= carry * kNanosPerSec;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

namespace {

// Splits a count of `unit`-sized steps per second into whole seconds (floored) and the remainder in
// nanoseconds, without overflowing at the ends of the int64 range.
Time SplitUnits(int64_t count, int64_t per_sec, int64_t ns_per_unit) {
  int64_t rem = count % per_sec;
  int64_t sec = count / per_sec;
  if (rem < 0) {
    rem += per_sec;
    --sec;
  }
  return Time::Unix(sec, rem * ns_per_unit);
}

}  // namespace

Time Time::UnixMilli(int64_t ms) { return SplitUnits(ms, 1000, 1000000); }
Time Time::UnixMicro(int64_t us) { return SplitUnits(us, 1000000, 1000); }
Time Time::UnixNano(int64_t ns) { return SplitUnits(ns, kNanosPerSec, 1); }

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  return UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

namespace {

// sec * per_sec + part, saturating at the ends of the int64 range.
int64_t Scaled(int64_t sec, int64_t per_sec, int64_t part) {
  int64_t scaled = 0;
  if (__builtin_mul_overflow(sec, per_sec, &scaled) || __builtin_add_overflow(scaled, part, &scaled)) {
    return sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return scaled;
}

}  // namespace

int64_t Time::UnixMilliseconds() const { return Scaled(sec_, 1000, nsec_ / 1000000); }
int64_t Time::UnixMicroseconds() const { return Scaled(sec_, 1000000, nsec_ / 1000); }

int64_t Time::UnixNanoseconds() const { return Scaled(sec_, kNanosPerSec, nsec_); }

std::chrono::system_clock::time_point Time::SystemClock() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNanoseconds())));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  SetName(&t.zone_, "UTC");
  return t;
}

Time Time::Local() const {
  Time t = *this;
  LocalZoneAt(sec_, &t.offset_, &t.zone_);
  return t;
}

Time Time::InZone(int32_t offset_seconds, std::string_view abbreviation) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  SetName(&t.zone_, abbreviation);
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t sec = d.ns / kNanosPerSec;
  int64_t nsec = nsec_ + d.ns % kNanosPerSec;
  t.sec_ = sec_ + sec;
  if (nsec >= kNanosPerSec) {
    ++t.sec_;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    --t.sec_;
    nsec += kNanosPerSec;
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // No 128-bit integers on 32-bit targets: check the seconds before scaling them.
  int64_t dsec = 0;
  if (__builtin_sub_overflow(sec_, o.sec_, &dsec)) return {sec_ > o.sec_ ? kMax : kMin};
  int64_t dnsec = static_cast<int64_t>(nsec_) - o.nsec_;
  int64_t scaled = 0;
  if (__builtin_mul_overflow(dsec, kNanosPerSec, &scaled)) return {dsec > 0 ? kMax : kMin};
  int64_t total = 0;
  if (__builtin_add_overflow(scaled, dnsec, &total)) return {dnsec > 0 ? kMax : kMin};
  return {total};
}

namespace {

// (a * b) mod m without overflow, for a, b < m < 2^63.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) {
  uint64_t result = 0;
  a %= m;
  while (b > 0) {
    if (b & 1) result = (result + a) % m;
    a = (a * 2) % m;
    b >>= 1;
  }
  return result;
}

}  // namespace

Time Time::Truncate(Duration d) const {
  if (d.ns <= 0) return *this;
  // The remainder of the nanoseconds since the zero Time, divided by d, computed without 128-bit math.
  auto m = static_cast<uint64_t>(d.ns);
  auto since_zero_sec = static_cast<uint64_t>(sec_ - kZeroUnix);  // >= 0 for every year from 1 on
  uint64_t rem = (MulMod(since_zero_sec % m, static_cast<uint64_t>(kNanosPerSec) % m, m) +
                  static_cast<uint64_t>(nsec_) % m) % m;
  return Add(Duration{-static_cast<int64_t>(rem)});
}

}  // namespace vaxo::platform::base
