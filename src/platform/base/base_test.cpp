/*
 * Checks the base value types: how errors chain and are recognised, how Time rounds, saturates and
 * treats zones, and which kind a Value takes and when it shares its list. The cases sit at the
 * edges, such as negative times, the limits of int64 and a change of clocks. They are independent
 * of each other, and the one that changes TZ puts it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::base {
namespace {

// One constant for the whole file, because a sentinel is recognised by the identity it got when
// made; copies keep that identity.
const Error kClosed = Error::Sentinel("store is closed");

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error inner("permission denied");
  Error outer = Error::Wrap("open file", inner);
  EXPECT_EQ(outer.Text(), "open file: permission denied");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "permission denied");

  Error wrapped_sentinel = Error::Wrap("write", Error::Wrap("disk", kClosed));
  // The sentinel lies two wraps down, so Is has to walk the whole chain.
  EXPECT_TRUE(wrapped_sentinel.Is(kClosed));
  // Same text, different identity: a sentinel is not matched by a look-alike.
  EXPECT_FALSE(Error("store is closed").Is(kClosed));
  EXPECT_FALSE(outer.Is(kClosed));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2 != 0) return Fail("odd");
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd");
}

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The 719162 days from 0001-01-01 to 1970-01-01, times 86400, counted backwards.
  EXPECT_EQ(zero.UnixSec(), -62135596800);
  EXPECT_FALSE(Time::UnixMilli(0).IsZero());
}

// -1500 ms is kept as -2 s plus 500 ms, so the nanosecond part stays positive; rounding towards
// zero would give -1 s.
TEST(TimeTest, NegativeMillisecondsFloor) {
  Time t = Time::UnixMilli(-1500);
  EXPECT_EQ(t.UnixSec(), -2);
  EXPECT_EQ(t.Nanosecond(), 500000000);
  EXPECT_EQ(t.UnixMilliseconds(), -1500);
}

TEST(TimeTest, AddSubTruncate) {
  Time t = Time::UnixMilli(1714557600250);  // 2024-05-01T10:00:00.25Z
  EXPECT_EQ(t.Add(Duration::Milliseconds(750)).UnixMilliseconds(), 1714557601000);
  // One millisecond more than the fraction of 250, so the result crosses into the previous second.
  EXPECT_EQ(t.Add(Duration::Milliseconds(-251)).UnixMilliseconds(), 1714557599999);
  EXPECT_EQ(t.Sub(Time::UnixMilli(1714557600000)), Duration::Milliseconds(250));
  EXPECT_EQ(t.Truncate(Duration::Seconds(1)).UnixMilliseconds(), 1714557600000);
  // The instant lies in the first second of its hour, which is why the hour and the second
  // truncate alike.
  EXPECT_EQ(t.Truncate(Duration::Hours(1)).UnixMilliseconds(), 1714557600000);
  EXPECT_EQ(t.Truncate(Duration::Milliseconds(100)).UnixMilliseconds(), 1714557600200);
  // Far apart instants saturate instead of overflowing.
  EXPECT_EQ(Time().Sub(t).ns, INT64_MIN);
}

// Equal compares the instant alone, while == also takes the zone into account.
TEST(TimeTest, ZoneChangesDisplayNotInstant) {
  Time t = Time::UnixMilli(1000);
  Time shifted = t.InZone(7200, "CEST");
  EXPECT_TRUE(shifted.Equal(t));
  EXPECT_FALSE(shifted == t);
  EXPECT_EQ(shifted.ZoneName(), "CEST");
  EXPECT_TRUE(shifted.UTC() == t);
}

TEST(ValueTest, CopiesShareListsClonesDoNot) {
  Value list = ValueList{1, "two"};
  Value copy = list;
  // The push through the copy shows up in the original, as both hold the same list; a Clone has a
  // list of its own.
  copy.IfList()->push_back(3.5);
  EXPECT_EQ(list.IfList()->size(), 3u);
  Value clone = list.Clone();
  clone.IfList()->push_back(nullptr);
  EXPECT_EQ(list.IfList()->size(), 3u);
  EXPECT_EQ(clone.IfList()->size(), 4u);
  EXPECT_FALSE(list == clone);
}

TEST(ValueTest, ConstructorsPickTheExactKind) {
  EXPECT_EQ(Value("text").kind(), Kind::String);
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  EXPECT_EQ(Value(3).kind(), Kind::Int);
  EXPECT_EQ(Value(3u).kind(), Kind::Uint);
  EXPECT_EQ(Value(3.0).kind(), Kind::Float);
  // A null list pointer makes a Null value, not an empty list.
  EXPECT_EQ(Value(Value::ListPtr()).kind(), Kind::Null);
  // IfFloat does not convert: an Int holding 3 gives nullptr, and it is not equal to the Float 3.0
  // either.
  EXPECT_EQ(Value(3).IfFloat(), nullptr);
  EXPECT_FALSE(Value(3) == Value(3.0));
  EXPECT_EQ(KindName(Value(2.5).kind()), "float64");
}

}  // namespace
}  // namespace vaxo::platform::base

namespace vaxo::platform::base {
namespace {

TEST(TimeTest, ExtremeCountsDoNotOverflow) {
  Time lo = Time::UnixMilli(INT64_MIN);
  EXPECT_EQ(lo.UnixMilliseconds(), INT64_MIN);
  Time hi = Time::UnixMilli(INT64_MAX);
  EXPECT_EQ(hi.UnixMilliseconds(), INT64_MAX);
  // As nanoseconds this would be a million times too large for int64, so it stops at the maximum.
  EXPECT_EQ(hi.UnixNanoseconds(), INT64_MAX);  // saturates
  EXPECT_EQ(Time::UnixNano(INT64_MIN).UnixNanoseconds(), INT64_MIN);
}

}  // namespace
}  // namespace vaxo::platform::base

namespace vaxo::platform::base {
namespace {

// The local zone of an instant is remembered per hour; a change of zone inside an hour or of the TZ
// setting must still be seen.
TEST(TimeTest, LocalZoneFollowsChangesAndTZ) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-03-29 01:00:00 UTC: clocks go from CET (+1) to CEST (+2).
  const int64_t change = 1774746000;
  struct Case {
    int64_t sec;
    int32_t offset;
  };
  // The change falls on a full hour, so the second before it belongs to the hour before. The last
  // case steps back across it, and the offset remembered for the later hour must not be used.
  for (const Case& c : {Case{change - 1800, 3600}, Case{change - 1, 3600}, Case{change, 7200},
                        Case{change + 1800, 7200}, Case{change - 1, 3600}}) {
    EXPECT_EQ(Time::Unix(c.sec, 0).Local().Offset(), c.offset) << c.sec;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  // This instant gave 7200 a moment ago under Berlin time; a remembered offset must not survive
  // the new TZ.
  EXPECT_EQ(Time::Unix(change, 0).Local().Offset(), 0);
  // TZ belongs to the whole process, so an unset variable is unset again rather than left empty.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vaxo::platform::base
