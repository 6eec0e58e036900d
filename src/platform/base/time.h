// Points in time and spans of time.
//
// Time is an instant (seconds and nanoseconds since 1970-01-01T00:00:00 UTC, 64-bit on every target,
// so a 32-bit board is not limited to 2038) together with the zone it is shown in: an offset east of
// UTC and the zone's abbreviation. Two Times that name the same instant in different zones compare equal
// with Equal() but print differently. The zero Time is January 1 of year 1, 00:00:00 UTC, which is what
// stored records and answers use to say "no time".
//
// Duration is a signed count of nanoseconds.
//
// Both are plain values, safe to copy and share.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

namespace vaxo::platform::base {

struct Duration {
  int64_t ns = 0;

  static constexpr Duration Nanoseconds(int64_t n) { return {n}; }
  static constexpr Duration Microseconds(int64_t n) { return {n * 1000}; }
  static constexpr Duration Milliseconds(int64_t n) { return {n * 1000000}; }
  static constexpr Duration Seconds(int64_t n) { return {n * 1000000000}; }
  static constexpr Duration Minutes(int64_t n) { return {n * 60000000000}; }
  static constexpr Duration Hours(int64_t n) { return {n * 3600000000000}; }
  template <typename Rep, typename Period>
  static constexpr Duration From(std::chrono::duration<Rep, Period> d) {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
  }

  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double SecondsF() const { return static_cast<double>(ns) / 1e9; }
  constexpr int64_t Milli() const { return ns / 1000000; }

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return {ns + o.ns}; }
  constexpr Duration operator-(Duration o) const { return {ns - o.ns}; }
  constexpr Duration operator-() const { return {-ns}; }
  constexpr Duration operator*(int64_t k) const { return {ns * k}; }
};

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch; the zero Time's Unix seconds.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;

  // The current time in the local zone (the zone the operating system is set to, TZ honoured).
  static Time Now();
  // The current time in UTC. Read from the C library's 64-bit clock, not std::chrono::system_clock: on
  // 32-bit targets whose libstdc++ was built with a 32-bit time_t (Debian bookworm's armhf) the latter
  // stops being right at 2038-01-19. Use this (or a chan::Clock) wherever the wall clock is read.
  static Time NowUTC();
  // The instant given as Unix seconds and nanoseconds (nanoseconds may be outside 0..999999999), in UTC.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  static Time UnixNano(int64_t ns);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  int64_t UnixSec() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilliseconds() const;   // floor division, like the stored points
  int64_t UnixMicroseconds() const;
  // Nanoseconds since the epoch; saturates outside the range of int64 (about years 1678 to 2262).
  int64_t UnixNanoseconds() const;
  std::chrono::system_clock::time_point SystemClock() const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The same instant shown in another zone.
  Time UTC() const;
  Time Local() const;
  Time InZone(int32_t offset_seconds, std::string_view abbreviation) const;

  // Offset of the shown zone east of UTC, in seconds, and its abbreviation ("UTC", "CET", or "" when the
  // zone has no name, as for an offset read from a text).
  int32_t Offset() const { return offset_; }
  std::string_view ZoneName() const { return std::string_view(zone_.data()); }
  bool IsUTC() const { return offset_ == 0 && ZoneName() == "UTC"; }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturating
  // Instant comparisons, independent of the zone shown.
  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  bool Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Full equality: same instant and same zone.
  bool operator==(const Time& o) const {
    return sec_ == o.sec_ && nsec_ == o.nsec_ && offset_ == o.offset_ && zone_ == o.zone_;
  }

  // Drops the fraction below `d` (d > 0), counting from the zero Time, like rounding down to whole
  // seconds or milliseconds.
  Time Truncate(Duration d) const;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::array<char, 8> zone_{'U', 'T', 'C', 0, 0, 0, 0, 0};
};

// Current local time offset and abbreviation for an instant (TZ honoured). Used by Time::Local().
void LocalZoneAt(int64_t unix_sec, int32_t* offset, std::array<char, 8>* name);

}  // namespace vaxo::platform::base
