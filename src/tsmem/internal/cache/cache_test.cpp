/*
 * Exercises the three cache levels through CacheManager, then each store alone at its limits, and
 * finally CachedReader on top of the cache and of hour files. Most tests share a fixture whose
 * fake clock stands still at 12:30 UTC, so cut-offs, hour boundaries and retention can be worked
 * out by hand. A write goes to the latest values, the per-source ring and the hour aggregates, and
 * the tests read each level back to see what was kept, replaced or turned away. The text-to-value
 * conversion of stored rows is checked from a table that needs no cache.
 */
#include "tsmem/internal/cache/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/chan/clock.h"
#include "platform/text/value.h"
#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"
#include "tsmem/internal/cache/cached_reader.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::cache {
namespace {

namespace chan = vaxo::platform::chan;

// Timestamps and spans here are in milliseconds, the unit the cache's writes carry.
constexpr int64_t kMin = 60000;
constexpr int64_t kHour = 60 * kMin;

int64_t UTC(int64_t y, int m, int d, int h, int min) {
  return platform::timefmt::DateUTC(y, m, d, h, min, 0, 0).UnixMilliseconds();
}

// Base of the cache tests. now_ has to be declared before clock_, since members are initialised in
// declaration order and the clock starts from it. Half past the hour keeps the current hour's
// start (30 minutes back) outside the default 5 minute window, which some tests below depend on.
class CacheTest : public ::testing::Test {
 protected:
  const int64_t now_ = UTC(2026, 12, 13, 12, 30);
  chan::FakeClock clock_{base::Time::UnixMilli(now_)};

  // Builds a manager on the fixture's clock, which is lent by pointer: advancing clock_ in a test
  // moves time for a manager that already exists.
  std::unique_ptr<CacheManager> Make(std::initializer_list<CacheOption> extra = {}) {
    std::vector<CacheOption> opts = {WithClock(&clock_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return NewCacheManager(opts);
  }
  // The type code is not derived from the value, so a caller with anything but a float must pass
  // the matching one: 1 for integers, 3 for booleans, 4 for text.
  static void Write(CacheManager& c, int64_t ts, std::string_view src, std::string_view attr, base::Value v,
                    uint8_t type = 2) {
    c.OnWrite(ts, src, attr, v, type, "", "", "");
  }
  // Keeps the records' order, so comparing the result checks sorting as well as content.
  static std::vector<int64_t> Stamps(const std::vector<CachedRecord>& recs) {
    std::vector<int64_t> out;
    for (const auto& r : recs) out.push_back(r.Timestamp);
    return out;
  }
};

TEST_F(CacheTest, RingKeepsTheNewestRecordsInTimestampOrder) {
  auto c = Make({WithL2WindowDuration({})});
  // Writes 10001 records, one more than the default ring holds, at 1 ms steps from now - 20000 to
  // now - 10000.
  for (int64_t i = 0; i <= 10000; ++i) Write(*c, now_ - 20000 + i, "s", "a", base::Value(1.0));
  auto recs = c->Window("s", 0, now_ + 1);
  ASSERT_EQ(recs.size(), 10000u);
  EXPECT_EQ(recs.front().Timestamp, now_ - 20000 + 1);  // the 10001st replaced the oldest
  EXPECT_EQ(recs.back().Timestamp, now_ - 10000);

  auto o = Make();
  // The middle timestamp arrives last, so the expected order can come only from sorting by time,
  // not from arrival.
  for (int64_t ts : {now_ - 3, now_ - 1, now_ - 2}) Write(*o, ts, "s", "a", base::Value(1.0));
  EXPECT_EQ(Stamps(o->Window("s", 0, now_)), (std::vector<int64_t>{now_ - 3, now_ - 2, now_ - 1}));
}

// Both the start and the cut-off are inclusive while the end is exclusive: asking for cut + 10 to
// cut + 20 returns cut + 10 and cut + 15 but not cut + 20. A start of 0 is raised to the cut-off,
// which hides cut - 1.
TEST_F(CacheTest, WindowBoundsAndCutOff) {
  auto c = Make();  // window 5 minutes: the cut-off is now - 5 min
  const int64_t cut = now_ - 5 * kMin;
  for (int64_t ts : {cut - 1, cut, cut + 10, cut + 20}) Write(*c, ts, "s", "a", base::Value(1.0));
  // Written after cut + 20 yet expected before it, so each query below also checks the ordering
  // across attributes.
  Write(*c, cut + 15, "s", "b", base::Value(1.0));
  struct Case {
    int64_t start, end;
    std::vector<int64_t> want;
  };
  for (const auto& k : {Case{0, now_, {cut, cut + 10, cut + 15, cut + 20}}, Case{cut + 10, cut + 20, {cut + 10, cut + 15}}}) {
    EXPECT_EQ(Stamps(c->Window("s", k.start, k.end)), k.want);
  }
  EXPECT_EQ(Stamps(c->WindowWithAttr("s", 0, now_, "b")), std::vector<int64_t>{cut + 15});
  EXPECT_TRUE(c->WindowWithAttr("s", 0, now_, "never").empty());
  EXPECT_TRUE(c->Window("unknown", 0, now_).empty());
  // Attribute IDs are given out in order of first appearance: "a" got 0 and "b" got 1. An ID that
  // was not given out resolves to an empty name.
  EXPECT_EQ(c->LookupAttr(1), "b");
  EXPECT_EQ(c->LookupAttr(7), "");

  // The cut-off filters reads and does not delete: once it is lifted, cut - 1 shows up again and
  // makes the fifth record.
  c->SetL2WindowDuration({});  // no cut-off, the records stayed
  EXPECT_EQ(c->Window("s", 0, now_).size(), 5u);
}

// Three limits work together: 80 records per source, 2 sources and 100 records overall. "one"
// grows to its own limit of 80, "two" gets the remaining 20 although it could hold 80, and "three"
// finds neither a source place nor budget.
TEST_F(CacheTest, WindowMemoryIsBounded) {
  WindowStoreConfig cfg;
  cfg.MaxRecordsPerSource = 80;
  cfg.MaxSources = 2;
  cfg.MaxRecordsTotal = 100;
  cfg.WindowDuration = {};
  WindowStore w(cfg);
  base::Value v(1.0);
  // ASSERT_TRUE returns from the lambda alone, so a failed append is reported but the test goes
  // on. The write borrows v by pointer, which is why v lives outside. Appends for "three" must
  // succeed too: having no room is not reported as an error.
  auto append = [&](std::string_view src, int64_t ts) {
    ASSERT_TRUE(w.Append(CacheWrite{src, ts, "a", &v, 2, "", "", ""}));
  };
  append("one", 1);
  EXPECT_EQ(w.AllocatedRecords(), 16u);  // a ring starts small
  for (int64_t i = 2; i <= 200; ++i) append("one", i);
  for (int64_t i = 1; i <= 50; ++i) append("two", i);
  for (int64_t i = 1; i <= 5; ++i) append("three", i);
  EXPECT_EQ(w.AllocatedRecords(), 100u);
  // Of the timestamps 1 to 200 the last 80 remain, which are 121 to 200.
  EXPECT_EQ(Stamps(w.Query("one", 0, 1000)).front(), 121);  // the newest 80
  auto two = Stamps(w.Query("two", 0, 1000));
  ASSERT_EQ(two.size(), 20u);  // what the budget left, newest first kept
  // Of 1 to 50 the last 20 remain, 31 to 50: a ring that can't grow any more overwrites its oldest
  // record.
  EXPECT_EQ(two.front(), 31);
  EXPECT_TRUE(w.Query("three", 0, 1000).empty());
  EXPECT_EQ(w.Stats(), (std::pair<size_t, size_t>{2, 100}));
}

// Held values and ring slots are rewritten in place: nothing of an earlier write may show through.
TEST_F(CacheTest, RewrittenValuesAndSlotsKeepNothingOfTheEarlierWrite) {
  auto c = Make({WithL2MaxRecordsPerSource(16), WithL2WindowDuration({})});
  // Fills every text field of the record, so that a slot reused without clearing one of them would
  // show it in the checks below.
  c->OnWrite(now_ - 100, "s", "a", base::Value(std::string("a long text that is kept on the heap")), 4, "temperature",
             "kWh", "{\"k\":1}");
  // Sixteen more writes make 17 for a ring of 16 slots, so the last one lands in the slot of the
  // text record. The same pair's latest value is rewritten each time as well.
  for (int64_t i = 1; i <= 16; ++i) c->OnWrite(now_ - 100 + i, "s", "a", base::Value(2.0), 2, "", "", "");
  auto latest = c->Latest("s", "a");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Value, base::Value(2.0));
  EXPECT_EQ(latest->DataType, 2);
  // Joining the three texts checks with one comparison that all of them are empty.
  EXPECT_EQ(latest->SemanticType + latest->Units + latest->Metadata, "");
  auto recs = c->Window("s", 0, now_ + 1);
  ASSERT_EQ(recs.size(), 16u);  // the first write's slot was taken by the last
  for (const auto& r : recs) {
    EXPECT_EQ(r.Value, base::Value(2.0));
    EXPECT_EQ(r.SemanticType + r.Units + r.Metadata, "");
  }
}

// "Latest" means last written, not highest timestamp. Disabling stops writes from being taken in
// but leaves reads working on what is held, and a new write must not alter a value a reader
// already holds.
TEST_F(CacheTest, LatestValues) {
  auto c = Make();
  Write(*c, now_, "s", "a", base::Value(2.0));
  Write(*c, now_ - kHour, "s", "a", base::Value(1.0));  // older, still the latest written
  ASSERT_TRUE(c->Latest("s", "a"));
  EXPECT_EQ(c->Latest("s", "a")->Value, base::Value(1.0));
  auto kept = c->Latest("s", "a");

  c->Disable();
  Write(*c, now_, "s", "a", base::Value(3.0));
  Write(*c, now_, "s", "b", base::Value(3.0));
  EXPECT_EQ(c->Latest("s", "a")->Value, base::Value(1.0));
  EXPECT_FALSE(c->Latest("s", "b"));
  // Counts the two writes made before Disable. The one from an hour ago is included although it
  // lies outside the 5 minute window, because held records are counted, not visible ones.
  EXPECT_EQ(c->Stats().L2Records, 2u);
  c->Enable();
  Write(*c, now_, "s", "a", base::Value(4.0));
  EXPECT_EQ(kept->Value, base::Value(1.0));  // a value handed out never changes
  auto all = c->LatestAll("s");
  ASSERT_TRUE(all);
  // "b" was written only while the cache was disabled, so "a" is the source's single value.
  EXPECT_EQ(all->size(), 1u);
  EXPECT_FALSE(c->LatestAll("unknown"));

  // With room for two values, the third attribute is turned away instead of pushing out an earlier
  // one: the stats stay at one source and two values, and "z" is not found.
  LatestValueStore small(2);
  for (std::string_view a : {"x", "y", "z"}) small.Update(CacheWrite{"s", 1, a, nullptr, 0, "", "", ""});
  EXPECT_EQ(small.Stats(), (std::pair<size_t, size_t>{1, 2}));
  EXPECT_FALSE(small.Get("s", "z"));
}

// Only the float and the integer count. The boolean and the text "9" are skipped, even though that
// text reads as a number.
TEST_F(CacheTest, HourAggregates) {
  auto c = Make();
  const int64_t hour = UTC(2026, 12, 13, 12, 0);
  Write(*c, hour + 1, "s", "a", base::Value(2.0));
  Write(*c, hour + 2, "s", "a", base::Value(int64_t{4}), 1);
  Write(*c, hour + 3, "s", "a", base::Value(true), 3);
  Write(*c, hour + 4, "s", "a", base::Value("9"), 4);
  // One millisecond before noon, so it belongs to the aggregate that starts at 11:00.
  Write(*c, hour - 1, "s", "one", base::Value(5.0));
  auto a = c->Aggregate("s", "a", hour);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Count, 2);
  EXPECT_EQ(a->Sum, 6);
  EXPECT_EQ(a->Min, 2);
  EXPECT_EQ(a->Max, 4);
  // The squares are 4 + 16 = 20. The deviation follows as the root of 20 / 2 - 3 * 3 = 1, dividing
  // by the count and not by the count less one.
  EXPECT_EQ(a->SumSq, 20);
  EXPECT_EQ(a->Avg(), 3);
  EXPECT_EQ(a->StdDev(), 1);
  auto one = c->Aggregate("s", "one", hour - kHour);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->StdDev(), 0);
  // An aggregate without samples answers 0 rather than the NaN that 0 / 0 would give.
  EXPECT_EQ(NumericAggregate{}.Avg(), 0);
  EXPECT_EQ(NumericAggregate{}.StdDev(), 0);
}

// The writer hands the cache each call's records in one run: the run must leave every level as the same
// writes made one at a time do, for sources and hours seen before and ones the run brings, for a pair
// written twice in the run (the later write stands), for rings that fill up within it and for a run of
// consecutive writes of one source.
TEST_F(CacheTest, ARunOfWritesLeavesWhatOneWriteAtATimeLeaves) {
  const int64_t hour = UTC(2026, 12, 13, 12, 0);
  struct W {
    int64_t ts;
    std::string_view src, attr;
    base::Value v;
    uint8_t type;
  };
  // Five milliseconds before noon, so this write opens the 11:00 aggregate of "known"/"a" and
  // takes the first of its ring's 4 slots.
  const std::vector<W> seed = {{hour - 5, "known", "a", base::Value(1.0), 2}};
  const std::vector<W> run = {
      {hour + 1, "known", "a", base::Value(2.0), 2},
      {hour + 1, "fresh", "a", base::Value(int64_t{7}), 1},
      {hour + 2, "known", "b", base::Value(true), 3},
      {hour + 2, "fresh", "s", base::Value("text"), 4},
      {hour + 3, "known", "a", base::Value(3.0), 2},  // the pair again: the latest is this one
      {hour - kHour, "known", "a", base::Value(9.0), 2},  // an hour not held yet
      {hour + 4, "fresh", "a", base::Value(int64_t{-1}), 1},
      {hour + 5, "known", "a", base::Value(4.0), 2},
      {hour + 6, "known", "a", base::Value(5.0), 2},  // the ring of "known" (4 slots) is full from here
      // A run of one source's writes, as a device's message brings them: a pair twice within it.
      {hour + 7, "known", "b", base::Value(false), 3},
      {hour + 7, "known", "a", base::Value(6.0), 2},
      {hour + 8, "known", "b", base::Value(true), 3},
      {hour + 8, "known", "a", base::Value(7.0), 2},
  };
  // Each CacheWrite points at the value and views the names inside ws, so ws must stay alive and
  // unchanged until the writes have been handed over.
  auto feed = [](CacheManager& c, const std::vector<W>& ws, bool together) {
    std::vector<CacheWrite> writes;
    for (const auto& w : ws) writes.push_back({w.src, w.ts, w.attr, &w.v, w.type, "", "", ""});
    if (together) {
      c.OnWriteAll(writes);
      return;
    }
    for (const auto& w : writes) c.OnWrite(w.Timestamp, w.Source, w.Attribute, *w.Value, w.DataType, "", "", "");
  };
  // Renders what the three levels answer, plus the counters, as one text. Two caches can then be
  // compared with a single EXPECT_EQ, and a mismatch prints both states in full.
  auto state = [&](CacheManager& c) {
    std::string out;
    for (std::string_view src : {"known", "fresh"}) {
      for (std::string_view attr : {"a", "b", "s"}) {
        if (auto l = c.Latest(src, attr)) out += fmt::format("{}.{}={}@{} ", src, attr, platform::text::FormatValue(l->Value), l->Timestamp);
        // These are the two hours the seed and the run write to, 11:00 and 12:00.
        for (int64_t h : {hour - kHour, hour}) {
          if (auto a = c.Aggregate(src, attr, h)) {
            out += fmt::format("{}.{}@{}:{},{},{},{},{} ", src, attr, h, a->Count, a->Sum, a->Min, a->Max, a->SumSq);
          }
        }
      }
      for (const auto& r : c.Window(src, 0, hour + kHour)) {
        out += fmt::format("[{} {} {}]", r.Timestamp, c.LookupAttr(r.AttributeID), platform::text::FormatValue(r.Value));
      }
      out += "\n";
    }
    const auto st = c.Stats();
    out += fmt::format("{} {} {} {} {}", st.L1Sources, st.L1Values, st.L2Sources, st.L2Records, st.L3Aggregates);
    return out;
  };
  // The cut-off has to be off: at 12:30 the records from just after noon are about 30 minutes old,
  // and the default 5 minutes would hide them, leaving two empty windows to compare. The ring of 4
  // makes the run overwrite slots.
  auto one = Make({WithL2WindowDuration({}), WithL2MaxRecordsPerSource(4)});
  auto all = Make({WithL2WindowDuration({}), WithL2MaxRecordsPerSource(4)});
  // Both caches are seeded one write at a time, so the way the run is fed is the one difference
  // between them.
  feed(*one, seed, false);
  feed(*all, seed, false);
  feed(*one, run, false);
  feed(*all, run, true);
  EXPECT_EQ(state(*all), state(*one));
  // Fixed expectations next to the comparison, since two caches that were wrong in the same way
  // would still be equal. The count of 6 comes from the values 2 to 7 of "known"/"a"; its 1 and 9
  // belong to the hour before.
  EXPECT_EQ(all->Latest("known", "a")->Value, base::Value(7.0));
  EXPECT_EQ(all->Aggregate("known", "a", hour)->Count, 6);
  EXPECT_EQ(all->Window("known", 0, hour + kHour).size(), 4u);
  EXPECT_EQ(all->Latest("known", "b")->Value, base::Value(true));

  // The batch entry must respect Disable just as the single one does.
  all->Disable();
  feed(*all, {{hour + 7, "other", "a", base::Value(1.0), 2}}, true);
  EXPECT_FALSE(all->Latest("other", "a"));
}

TEST_F(CacheTest, AggregatesPastTheRetentionAreDropped) {
  auto c = Make();  // 24 hours
  const int64_t yesterday12 = UTC(2026, 12, 12, 12, 0), yesterday13 = UTC(2026, 12, 12, 13, 0);
  Write(*c, yesterday13, "s", "a", base::Value(1.0));
  Write(*c, yesterday12, "s", "a", base::Value(1.0));
  // At 12:30 the hour that began at 12:00 yesterday started 24.5 hours ago and goes, while the
  // 13:00 one started 23.5 hours ago and stays.
  EXPECT_EQ(c->EvictAggregates(now_), 1);
  EXPECT_FALSE(c->Aggregate("s", "a", yesterday12));
  EXPECT_TRUE(c->Aggregate("s", "a", yesterday13));

  // Without anyone calling Evict, a write that opens a new hour drops what has aged out.
  clock_.Advance(base::Duration::Hours(2));
  // It is now 14:30, so yesterday's 13:00 hour is 25.5 hours old. This write opens the 14:00 hour,
  // which is then the only aggregate left.
  Write(*c, now_ + 2 * kHour, "s", "a", base::Value(1.0));
  EXPECT_FALSE(c->Aggregate("s", "a", yesterday13));
  EXPECT_EQ(c->Stats().L3Aggregates, 1u);
}

// The hours held are bounded over all sources: a new hour past the bound is not held while the hours
// held go on adding, and room comes back when hours age out. A batch gives what single writes give.
TEST_F(CacheTest, AggregateBoundAndBatches) {
  const int64_t hour = UTC(2026, 12, 13, 12, 0);
  // Both stores may hold 3 aggregates, counted per source, attribute and hour. "s"/"a", "s"/"b"
  // and "t"/"a" at noon use them up.
  AggregateStore one(24, disk::TimeSource(&clock_), 3), all(24, disk::TimeSource(&clock_), 3);
  const std::vector<std::tuple<std::string, std::string, int64_t, double>> writes = {
      {"s", "a", hour + 1, 1}, {"s", "b", hour + 2, 2}, {"t", "a", hour + 3, 3},
      {"t", "a", hour + 4, 4}, {"s", "a", hour + 5, 5}, {"u", "a", hour + 6, 6},  // u: past the bound
      {"s", "b", hour - kHour, 7},                                              // a new hour: past it too
      {"s", "b", hour + 8, 8}};
  std::vector<CacheWrite> batch;
  std::vector<base::Value> values;
  // Needed for correctness, not speed: the batch keeps the address of each element, and a
  // reallocation while the vector grows would leave the earlier ones dangling.
  values.reserve(writes.size());
  for (const auto& [src, attr, ts, v] : writes) {
    one.Update(src, attr, ts, v);
    values.emplace_back(v);
    batch.push_back({src, ts, attr, &values.back(), 2, "", "", ""});
  }
  all.UpdateAll(batch);
  for (AggregateStore* s : {&one, &all}) {
    EXPECT_EQ(s->Stats(), 3u);
    // Sums show that held hours went on adding after the store was full: 1 + 5 = 6 here and 2 + 8
    // = 10 for "s"/"b", whose 7 went to the refused hour.
    EXPECT_EQ(s->Get("s", "a", hour)->Sum, 6);
    EXPECT_EQ(s->Get("s", "b", hour)->Sum, 10);
    EXPECT_EQ(s->Get("t", "a", hour)->Count, 2);
    EXPECT_FALSE(s->Get("u", "a", hour));
    EXPECT_FALSE(s->Get("s", "b", hour - kHour));
  }
  // The hour past the retention goes, and a new one has room again.
  const int64_t later = hour + 25 * kHour;
  EXPECT_EQ(all.Evict(later + kHour), 3);
  EXPECT_EQ(all.Stats(), 0u);
  all.Update("u", "a", later, 1);
  EXPECT_EQ(all.Get("u", "a", later)->Count, 1);
  EXPECT_EQ(all.Stats(), 1u);
}

TEST_F(CacheTest, ReaderAggregateSpansHours) {
  auto c = Make();
  // The file reader may be null here because Aggregate and Window read from the cache alone.
  CachedReader r(nullptr, c.get());
  EXPECT_TRUE(r.Aggregate("s", "a", 1).error().Is(ErrNotFound));
  const int64_t hour = UTC(2026, 12, 13, 12, 0);
  Write(*c, hour - 2 * kHour, "s", "a", base::Value(10.0));
  Write(*c, hour - 3 * kHour, "s", "a", base::Value(100.0));
  // The samples lie in the 10:00 and 9:00 hours. Spans of 0, -1 and 1 look at 12:00 only and 2
  // adds 11:00, so none of them reaches a sample.
  for (int h : {0, -1, 1, 2}) EXPECT_TRUE(r.Aggregate("s", "a", h).error().Is(ErrNotFound)) << h;
  // Three hours cover 12:00, 11:00 and 10:00, which brings in the 10 but not the 100 at 9:00.
  auto three = r.Aggregate("s", "a", 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Sum, 10);
  Write(*c, hour + 5, "s", "a", base::Value(-1.0));
  auto four = r.Aggregate("s", "a", 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Count, 3);
  EXPECT_EQ(four->Min, -1);
  EXPECT_EQ(four->Max, 100);
  EXPECT_EQ(r.Aggregate("s", "a", 0)->Count, 1);

  // Without a cache the calls differ: Aggregate fails with its own error, Window succeeds with an
  // empty list and Latest returns null.
  CachedReader none(nullptr, nullptr);
  EXPECT_TRUE(none.Aggregate("s", "a", 1).error().Is(ErrCacheDisabled));
  auto w = none.Window(chan::Context::Background(), "s", base::Duration::Minutes(5));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->empty());
  EXPECT_FALSE(none.Latest("s", "a"));
}

TEST_F(CacheTest, ReaderWindowNamesTheAttributes) {
  auto c = Make();
  Write(*c, now_ - 2 * kMin, "s", "a", base::Value(1.0));
  Write(*c, now_ - 1 * kMin, "s", "b", base::Value(2.0));
  // Lies outside the 3 minutes asked for below. It shares attribute "b" with a newer record, so
  // the value 2.0 further down proves that the attribute filter doesn't bypass the time bound.
  Write(*c, now_ - 9 * kMin, "s", "b", base::Value(3.0));
  CachedReader r(nullptr, c.get());
  auto all = r.Window(chan::Context::Background(), "s", base::Duration::Minutes(3));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Attribute, "a");
  EXPECT_EQ((*all)[1].Attribute, "b");
  // Window takes its options as a span, with no overload for a braced list as Query has, so they
  // need a named vector that lives through the call.
  std::vector<WindowQueryOption> only_b = {WithAttribute("b")};
  auto b = r.Window(chan::Context::Background(), "s", base::Duration::Minutes(3), only_b);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Value, base::Value(2.0));
  chan::Context done = chan::Context::WithCancel(chan::Context::Background());
  done.Cancel();
  // A cancelled context makes the read fail even though the cache could answer it.
  EXPECT_FALSE(r.Window(done, "s", base::Duration::Minutes(3)));
}

TEST_F(CacheTest, ReaderQueryTypesTheStoredTexts) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/2024/03/05/s");
  // The path is date, source and hour, and the timestamps fall in 10:00 UTC of that day. The
  // stream is a temporary, so the file is flushed and closed at the end of this statement, before
  // the reader opens it.
  std::ofstream(dir.Path() + "/2024/03/05/s/10.csv")
      << "1709632800001,s,f,1.234567e+06,float64,temperature,C,k=v\n"
      << "1709632800002,s,i,-42,int64,,,\n";
  disk::Reader files(dir.Path());
  CachedReader r(&files, nullptr);
  // An end of 0 leaves the range open, so both rows after the start match.
  auto rows = r.Query(chan::Context::Background(), {WithSources({"s"}), WithTimeRange(1709632800000, 0)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Value, base::Value(1234567.0));
  EXPECT_EQ((*rows)[0].DataType, 2);
  EXPECT_EQ((*rows)[0].Units, "C");
  EXPECT_EQ((*rows)[0].Metadata, "k=v");
  EXPECT_EQ((*rows)[1].Value, base::Value(int64_t{-42}));
  chan::Context done = chan::Context::WithCancel(chan::Context::Background());
  done.Cancel();
  EXPECT_FALSE(r.Query(done, {}));
}

// Text that doesn't parse becomes the zero value of its type and keeps that type's code, with no
// error. An unknown type name keeps the text as it is, with code 0.
TEST(StoredValueTextTest, Conversions) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text, type;
    base::Value want;
    uint8_t code;
  };
  // Parsing is strict: "inf" without a sign, hex floats, "TRUE" and "t" are not accepted, and type
  // names are case-sensitive, so "Int64" is unknown. Numbers out of range give 0 instead of the
  // nearest limit, as 9223372036854775808 does, one above the largest int64.
  const std::vector<Case> cases = {
      {"1.234567e+06", "float64", base::Value(1234567.0), 2},
      {"-2.5", "f", base::Value(-2.5), 2},
      {"+Inf", "float64", base::Value(inf), 2},
      {"-Inf", "float64", base::Value(-inf), 2},
      {"inf", "float64", base::Value(0.0), 2},
      {"0x10p0", "float64", base::Value(0.0), 2},
      {"1e999", "float64", base::Value(0.0), 2},
      {"abc", "float64", base::Value(0.0), 2},
      {"-17", "int64", base::Value(int64_t{-17}), 1},
      {"+17", "i", base::Value(int64_t{17}), 1},
      {"abc", "int64", base::Value(int64_t{0}), 1},
      {"1.5", "int64", base::Value(int64_t{0}), 1},
      {"9223372036854775808", "int64", base::Value(int64_t{0}), 1},
      {"true", "bool", base::Value(true), 3},
      {"1", "b", base::Value(true), 3},
      {"TRUE", "bool", base::Value(false), 3},
      {"t", "bool", base::Value(false), 3},
      {"x,y", "string", base::Value("x,y"), 4},
      {"artifacts/1.bin", "x", base::Value("artifacts/1.bin"), 5},
      {"7", "uint8", base::Value("7"), 0},
      {"7", "Int64", base::Value("7"), 0},
  };
  for (const auto& c : cases) {
    auto [v, code] = parseValue(c.text, c.type);
    EXPECT_EQ(v, c.want) << c.text << " as " << c.type;
    EXPECT_EQ(code, c.code) << c.text << " as " << c.type;
  }
  // NaN is unequal to itself, so it can't go through the table's EXPECT_EQ.
  auto [nan, code] = parseValue("NaN", "float64");
  EXPECT_TRUE(nan.IsFloat() && std::isnan(nan.AsFloat()));
}

// An update applies as a whole or not at all: the bad one carries a valid Enabled = false next to
// the invalid retention, and the cache stays enabled. A null update is accepted and changes
// nothing.
TEST_F(CacheTest, SettingsUpdate) {
  auto c = Make();
  config::CacheConfigUpdate bad;
  bad.Enabled = false;
  bad.L3RetentionHours = 0;  // out of range
  EXPECT_FALSE(c->ApplyConfigUpdate(&bad));
  EXPECT_TRUE(c->Enabled());
  EXPECT_TRUE(c->ApplyConfigUpdate(nullptr));

  config::CacheConfigUpdate good;
  good.Enabled = false;
  good.L2WindowDuration = config::Duration(base::Duration::Minutes(10));
  good.L3RetentionHours = 48;
  ASSERT_TRUE(c->ApplyConfigUpdate(&good));
  auto snap = c->ConfigSnapshot();
  EXPECT_FALSE(snap.Enabled);
  EXPECT_EQ(snap.L2WindowDuration.Plain(), base::Duration::Minutes(10));
  EXPECT_EQ(snap.L3RetentionHours, 48);
}

// L2 stores attribute names as IDs from a table of limited size, while the other two levels don't
// depend on it. A name that no longer fits is missing from the window but still gets a latest
// value and an aggregate.
TEST_F(CacheTest, AttributeNamesBeyondTheInternerStillReachTheOtherLevels) {
  auto c = Make();
  base::Value v(1.0);
  // Appends to L2 directly, because its result carries the error that is checked next.
  for (size_t i = 0; i < kMaxAttributes; ++i) {
    ASSERT_TRUE(c->L2().Append(CacheWrite{"s", now_, std::to_string(i), &v, 2, "", "", ""}));
  }
  EXPECT_TRUE(c->L2().Append(CacheWrite{"s", now_, "one more", nullptr, 2, "", "", ""})
                  .error()
                  .Is(ErrInternerFull));
  Write(*c, now_, "t", "one more", base::Value(7.0));
  ASSERT_TRUE(c->Latest("t", "one more"));
  EXPECT_TRUE(c->Aggregate("t", "one more", disk::hourBoundary(now_)));
  EXPECT_TRUE(c->Window("t", 0, now_ + 1).empty());
}

}  // namespace
}  // namespace vaxo::tsmem::internal::cache
