/*
 * Runs the store through its public interface against real files in a temporary directory, on a
 * fake clock that moves only when a test advances it. Points are stamped near that clock's
 * present, because the writer refuses those outside its time window. Query and Stream read files
 * only, so the tests flush or close before they read, while Latest and the write callback are fed
 * inside Write and can be checked at once. Compression and retention run in background tasks, so
 * their results are polled for. The last test checks the type names and the parsing of stored
 * texts without a store.
 */
#include "tsmem/store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/chan/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/layout.h"
#include "tsmem/internal/disk/logger.h"
#include "tsmem/internal/disk/reader.h"
#include "tsmem/internal/disk/tree_testutil.h"

namespace vaxo::tsmem {
namespace {

using internal::disk::testing::Exists;
using internal::disk::testing::RecordingLog;
using internal::disk::testing::SetMTime;
using platform::testing::TempDir;
using internal::disk::testing::WriteFile;

constexpr int64_t kTen = 1709632800000;  // 2024-03-05T10:00:00Z
constexpr int64_t kMin = 60000;
constexpr int64_t kHour = 60 * kMin;

using platform::testing::Eventually;

// Nothing is checked here, so a test can build points the store must refuse, such as one whose
// value does not fit its data type. The defaults give the series boiler/temp as Float64.
DataPoint Point(int64_t ts, base::Value v, DataType t = DataType::Float64, std::string source = "boiler",
                std::string attr = "temp") {
  DataPoint p;
  p.Timestamp = ts;
  p.Source = std::move(source);
  p.Attr = std::move(attr);
  p.Value = std::move(v);
  p.DataType = t;
  return p;
}

// A store opened by a test is a local of the test body and so is destroyed before these members.
// That order matters: its tasks use the clock, which must outlive the store.
class StoreTest : public ::testing::Test {
 protected:
  // The extra options come after the fixture's own, and options are applied in order, so a test
  // can override any of them. It throws because the fatal ASSERT macros work only in functions
  // returning void; the framework reports the exception as a failure.
  std::unique_ptr<Store> Open(std::initializer_list<StoreOption> extra = {}) {
    std::vector<StoreOption> opts = {WithDataDir(dir_.Path()), WithClock(&clock_), WithErrorLogger(log_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto s = tsmem::Open(opts);
    if (!s) throw std::runtime_error(s.error().Text());
    return std::move(*s);
  }
  // Reads the files only: points still in the writer's queue are missing unless the caller flushed
  // first.
  std::vector<DataPoint> All(Store& s, std::initializer_list<QueryOption> opts = {}) {
    auto rows = s.Query(chan::Context::Background(), opts);
    if (!rows) throw std::runtime_error(rows.error().Text());
    return *rows;
  }

  TempDir dir_;
  // Half past the hour: a point at the start time belongs to the file of hour 10, and small
  // offsets either way stay in that same file.
  chan::FakeClock clock_{base::Time::UnixMilli(kTen + 30 * kMin)};
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  // Fixed at the start time; it does not follow clock_ when a test advances it.
  const int64_t now_ = kTen + 30 * kMin;
};

TEST_F(StoreTest, OpenNeedsADataDirectory) {
  auto s = tsmem::Open({WithCacheEnabled(false)});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDataDirRequired));
  EXPECT_EQ(s.error().Text(), "tsmem: data directory is required (use WithDataDir)");
}

// Several cases break two rules at once, and the error expected is that of the earlier check:
// timestamp, source, attribute, data type, value, then the time window. A zero timestamp with an
// empty source must give ErrInvalidTimestamp, for example.
TEST_F(StoreTest, WriteChecksThePointInOrder) {
  auto s = Open();
  struct Case {
    DataPoint p;
    const base::Error* want;
  };
  // Starts from a point that would be accepted, so a case fails only through what its change
  // breaks.
  auto with = [&](auto change) {
    DataPoint p = Point(now_, base::Value(1.0));
    change(p);
    return p;
  };
  // The explicit length 3 keeps the NUL byte inside the source; built from the bare literal, the
  // string would end at "a" and be valid. Timestamp 1 is positive and passes the point's own
  // checks, so only the window can refuse it.
  const std::vector<Case> cases = {
      {with([](DataPoint& p) { p.Timestamp = 0; p.Source = ""; }), &ErrInvalidTimestamp},
      {with([](DataPoint& p) { p.Timestamp = -5; }), &ErrInvalidTimestamp},
      {with([](DataPoint& p) { p.Source = ""; p.Attr = ""; }), &ErrEmptySource},
      {with([](DataPoint& p) { p.Source = "a/b"; }), &ErrInvalidSource},
      {with([](DataPoint& p) { p.Source = "a\\b"; }), &ErrInvalidSource},
      {with([](DataPoint& p) { p.Source = std::string("a\0b", 3); }), &ErrInvalidSource},
      {with([](DataPoint& p) { p.Attr = ""; p.DataType = DataType::Invalid; }), &ErrEmptyAttribute},
      {with([](DataPoint& p) { p.DataType = static_cast<DataType>(6); }), &ErrInvalidDataType},
      {with([](DataPoint& p) { p.DataType = DataType::Invalid; p.Value = base::Value(); }), &ErrInvalidDataType},
      {with([](DataPoint& p) { p.Value = base::Value(); }), &ErrNilValue},
      {with([](DataPoint& p) { p.Timestamp = 1; }), &internal::disk::ErrOutsideJitter},
  };
  for (const auto& c : cases) {
    auto st = s->Write(c.p);
    ASSERT_FALSE(st) << c.want->Text();
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
  }
  EXPECT_TRUE(s->Write(with([](DataPoint& p) { p.Attr = "a/b"; })));  // only tested for emptiness

  // WriteAll gives each point the error Write gives it, and stores the others in order.
  std::vector<DataPoint> all;
  for (const auto& c : cases) all.push_back(c.p);
  // With 11 bad cases this makes 13 points, the good ones at index 3 and at the end, index 12. Bad
  // points thus stand on both sides of a good one.
  all.insert(all.begin() + 3, Point(now_ + 1, base::Value(2.0)));
  all.push_back(Point(now_ + 2, base::Value(3.0)));
  std::vector<base::Status> results(all.size());
  s->WriteAll(all, results);
  // c counts the bad cases apart from i, because the good points have no entry in the table: after
  // the good one at 3, results[4] is compared with cases[3].
  for (size_t i = 0, c = 0; i < all.size(); ++i) {
    if (i == 3 || i + 1 == all.size()) {
      EXPECT_TRUE(results[i]) << i;
      continue;
    }
    ASSERT_FALSE(results[i]) << i;
    EXPECT_TRUE(results[i].error().Is(*cases[c++].want)) << results[i].error().Text();
  }
  ASSERT_TRUE(s->Flush());
  // The attribute filter leaves out the "a/b" point written above, which is in the files too.
  auto temps = All(*s, {WithQueryAttributes({"temp"})});
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_EQ(temps[0].Value, base::Value(2.0));
  EXPECT_EQ(temps[1].Value, base::Value(3.0));

  ASSERT_TRUE(s->Close());
  std::vector<DataPoint> late{Point(now_, base::Value(1.0))};
  // WriteAll returns nothing, so the closed store can be reported only through these statuses,
  // which start as success.
  std::vector<base::Status> late_results(1);
  s->WriteAll(late, late_results);
  ASSERT_FALSE(late_results[0]);
  EXPECT_TRUE(late_results[0].error().Is(ErrStoreClosed));
}

TEST_F(StoreTest, ValuesAreConvertedToTheirStoredType) {
  auto s = Open();
  struct Case {
    base::Value in;
    DataType type;
    base::Value out;  // null: a mismatch
    std::string actual;
  };
  // 18446744073709551615 has all 64 bits set, which read as a signed integer is -1. Binary takes a
  // text, so the path is stored and the raw bytes are refused.
  const std::vector<Case> cases = {
      {base::Value(2.5), DataType::Int64, {}, "float64"},
      {base::Value(int64_t{3}), DataType::Float64, base::Value(3.0), ""},
      {base::Value(uint64_t{18446744073709551615u}), DataType::Int64, base::Value(int64_t{-1}), ""},
      {base::Value(uint64_t{7}), DataType::Float64, base::Value(7.0), ""},
      {base::Value(1234567.0), DataType::Float64, base::Value(1234567.0), ""},
      {base::Value(true), DataType::Bool, base::Value(true), ""},
      {base::Value(int64_t{1}), DataType::Bool, {}, "int64"},
      {base::Value("on"), DataType::String, base::Value("on"), ""},
      {base::Value(1.0), DataType::String, {}, "float64"},
      {base::Value(base::Bytes{1, 2}), DataType::Binary, {}, "[]uint8"},
      {base::Value("artifacts/1.bin"), DataType::Binary, base::Value("artifacts/1.bin"), ""},
  };
  // Each case gets its own millisecond. Query sorts by timestamp and leaves equal ones in no fixed
  // order, so distinct stamps are what lets the results be compared with want position by
  // position.
  int64_t ts = now_;
  std::vector<base::Value> want;
  for (const auto& c : cases) {
    auto st = s->Write(Point(++ts, c.in, c.type));
    if (c.out.IsNull()) {
      ASSERT_FALSE(st);
      // Recovers the typed error from the general one, so that both types can be compared as
      // fields and not only through the text.
      auto m = TypeMismatchError::From(st.error());
      ASSERT_TRUE(m) << st.error().Text();
      EXPECT_EQ(m->ExpectedType, c.type);
      EXPECT_EQ(m->ActualType, c.actual);
      EXPECT_EQ(st.error().Text(),
                fmt::format("tsmem: value type does not match data type: expected {}, got {}", String(c.type), c.actual));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    want.push_back(c.out);
  }
  ASSERT_TRUE(s->Flush());
  std::vector<base::Value> got;
  for (const auto& p : All(*s)) got.push_back(p.Value);
  EXPECT_EQ(got, want);
}

TEST_F(StoreTest, QueriesFilterAndType) {
  auto s = Open();
  // Four timestamps, each shared by two series: 8 points in all.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(s->Write(Point(now_ + i, base::Value(1234567.0 + i))));
    ASSERT_TRUE(s->Write(Point(now_ + i, base::Value(true), DataType::Bool, "pump", "on")));
  }
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(All(*s).size(), 8u);
  // A start of 0 is no bound and the end is exclusive, so timestamps now_ and now_ + 1 match, for
  // two series each: 4 points.
  auto end_only = All(*s, {WithQueryTimeRange(base::Time::UnixMilli(0), base::Time::UnixMilli(now_ + 2))});
  EXPECT_EQ(end_only.size(), 4u);
  // The range takes in its start and not its end: now_ + 1 and now_ + 2 match. The first of them
  // was written with i = 1, hence 1234568.
  auto boiler = All(*s, {WithQuerySources({"boiler"}),
                         WithQueryTimeRange(base::Time::UnixMilli(now_ + 1), base::Time::UnixMilli(now_ + 3))});
  ASSERT_EQ(boiler.size(), 2u);
  EXPECT_EQ(boiler[0].Timestamp, now_ + 1);
  EXPECT_EQ(boiler[0].Value, base::Value(1234568.0));
  EXPECT_EQ(boiler[0].DataType, DataType::Float64);
  auto on = All(*s, {WithQueryAttributes({"on"})});
  ASSERT_EQ(on.size(), 4u);
  EXPECT_EQ(on[0].Value, base::Value(true));

  // A stream is not sorted, but one source within one hour is a single file, whose lines stand in
  // the order written; that is why the exact sequence can be expected.
  auto it = s->Stream(chan::Context::Background(), {WithQuerySources({"boiler"})});
  ASSERT_TRUE(it);
  std::vector<base::Value> streamed;
  while ((*it)->Next()) streamed.push_back((*it)->DataPoint().Value);
  EXPECT_FALSE((*it)->Err());
  EXPECT_EQ(streamed, (std::vector<base::Value>{base::Value(1234567.0), base::Value(1234568.0),
                                                base::Value(1234569.0), base::Value(1234570.0)}));

  chan::Context done = chan::Context::WithCancel(chan::Context::Background());
  done.Cancel();
  // With the context already cancelled the call itself fails, and Stream hands out no iterator.
  EXPECT_TRUE(s->Query(done, {}).error().Is(chan::Canceled()));
  EXPECT_TRUE(s->Stream(done, {}).error().Is(chan::Canceled()));
}

TEST_F(StoreTest, QueryOverAnEmptyDirectory) {
  auto s = Open();
  EXPECT_TRUE(All(*s).empty());
}

TEST_F(StoreTest, StreamEndsOnCancelAndAfterClose) {
  auto s = Open();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->Write(Point(now_ + i, base::Value(1.0 * i))));
  ASSERT_TRUE(s->Flush());

  chan::Context ctx = chan::Context::WithCancel(chan::Context::Background());
  auto it = s->Stream(ctx, {});
  ASSERT_TRUE(it);
  ASSERT_TRUE((*it)->Next());
  ctx.Cancel();
  // Rows may still arrive after the cancel, since Next can pick a ready row over the finished
  // context. One of the 300 was read before, so 299 more would mean the whole file was delivered.
  int more = 0;
  while ((*it)->Next()) ++more;
  EXPECT_LT(more, 299);  // the producer stopped early
  ASSERT_TRUE((*it)->Err());
  EXPECT_TRUE((*it)->Err()->Is(chan::Canceled()));

  auto second = s->Stream(chan::Context::Background(), {});
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Next());
  EXPECT_TRUE((*second)->Close());
  EXPECT_TRUE((*second)->Close());
  EXPECT_FALSE((*second)->Next());
}

TEST_F(StoreTest, LatestValuesAndTheWriteCallback) {
  auto s = Open();
  std::vector<std::string> seen;
  std::mutex mu;
  // Runs inside Write, on the calling thread, so seen is complete as soon as the last Write
  // returns.
  s->SetOnWrite([&](const DataPoint& p) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{}/{}", p.Source, p.Attr));
  });
  ASSERT_TRUE(s->Write(Point(now_, base::Value(2.0))));
  ASSERT_TRUE(s->Write(Point(now_ - 1, base::Value(1.0))));  // older, and still the latest written
  ASSERT_TRUE(s->Write(Point(now_, base::Value("x"), DataType::String, "boiler", "mode")));
  EXPECT_FALSE(s->Write(Point(1, base::Value(0.0))));          // refused by the window: not seen
  // Also ends the callback's use of seen and mu, which are declared after the store and so
  // destroyed before it.
  s->SetOnWrite(nullptr);
  ASSERT_TRUE(s->Write(Point(now_, base::Value(5.0), DataType::Float64, "pump")));
  EXPECT_EQ(seen, (std::vector<std::string>{"boiler/temp", "boiler/temp", "boiler/mode"}));

  // No flush is needed, as the answer comes from the cache that Write has already updated.
  auto l = s->Latest("boiler", "temp");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Value, base::Value(1.0));
  EXPECT_EQ(l->Timestamp, now_ - 1);
  auto all = s->LatestAll("boiler");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_FALSE(s->LatestAll("nobody"));

  // Turned off at run time: what was held is still answered.
  config::RuntimeConfigUpdate off;
  off.Cache = config::CacheConfigUpdate{.Enabled = false};
  ASSERT_TRUE(s->UpdateConfig(&off));
  // Written to disk but kept out of the disabled cache, so the latest value stays 1.0 and does not
  // become 9.0.
  ASSERT_TRUE(s->Write(Point(now_, base::Value(9.0))));
  EXPECT_EQ(s->Latest("boiler", "temp")->Value, base::Value(1.0));
  EXPECT_FALSE(s->RuntimeConfig().Cache.Enabled);
}

TEST_F(StoreTest, WithoutCache) {
  auto s = Open({WithCacheEnabled(false)});
  int calls = 0;
  s->SetOnWrite([&](const DataPoint&) { ++calls; });
  ASSERT_TRUE(s->Write(Point(now_, base::Value(2.0))));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s->Latest("boiler", "temp"));
  EXPECT_FALSE(s->LatestAll("boiler"));
  config::RuntimeConfigUpdate cacheOnly;
  cacheOnly.Cache = config::CacheConfigUpdate{.Enabled = true};
  // Succeeds although there is no cache to change: the cache part is ignored, and the settings
  // read back still show it disabled.
  EXPECT_TRUE(s->UpdateConfig(&cacheOnly));
  const auto rc = s->RuntimeConfig();
  EXPECT_FALSE(rc.Cache.Enabled);
  EXPECT_EQ(rc.Cache.L3RetentionHours, 0);
}

TEST_F(StoreTest, SettingsChangedAtRunTime) {
  auto s = Open({WithCompressionEnabled(false), WithCompressionAge(base::Duration::Hours(3))});
  auto rc = s->RuntimeConfig();
  EXPECT_FALSE(rc.Disk.CompressionEnabled);
  EXPECT_EQ(rc.Disk.CompressionAge.Plain(), base::Duration::Hours(3));
  EXPECT_TRUE(rc.Cache.Enabled);
  EXPECT_EQ(rc.Cache.L2WindowDuration.Plain(), base::Duration::Minutes(5));
  EXPECT_TRUE(s->UpdateConfig(nullptr));

  // Refused whole: a bad cache part keeps the good disk part from being applied.
  config::RuntimeConfigUpdate bad;
  bad.Disk = config::DiskConfigUpdate{.FlushInterval = config::Duration(base::Duration::Seconds(2))};
  bad.Cache = config::CacheConfigUpdate{.L3RetentionHours = 500};
  EXPECT_FALSE(s->UpdateConfig(&bad));
  // Still the default of 100 ms and not the 2 s of the refused update.
  EXPECT_EQ(s->RuntimeConfig().Disk.FlushInterval.Plain(), base::Duration::Milliseconds(100));

  // A retention change runs a pass at once: the old day of this source goes.
  WriteFile(dir_.Path() + "/2024/01/01/old/10.csv", "x");
  config::RuntimeConfigUpdate keep;
  keep.Disk = config::DiskConfigUpdate{};
  keep.Disk->RetentionBySource["old"] = config::Duration(base::Duration::Hours(24));
  // The file was put in place directly because the writer's window would refuse a January
  // timestamp. By the clock it is 64 days old, far beyond the 24 hours set here.
  ASSERT_TRUE(s->UpdateConfig(&keep));
  // The pass runs in its own task after UpdateConfig returns, hence the polling. Checking the
  // month's directory shows that emptied directories go along with the file.
  EXPECT_TRUE(Eventually([&] { return !Exists(dir_.Path() + "/2024/01"); }));
  EXPECT_EQ(s->RuntimeConfig().Disk.RetentionBySource.size(), 1u);
}

TEST_F(StoreTest, CompressedAndPlainHoursReadAsOne) {
  auto s = Open({WithCompressionAge(base::Duration::Hours(1))});
  ASSERT_TRUE(s->Write(Point(now_, base::Value(1.0))));
  ASSERT_TRUE(s->Flush());
  // Two hours on, the file of hour 10 is old enough: the next compression pass takes it.
  clock_.Advance(base::Duration::Hours(2));
  const std::string ten = dir_.Path() + "/2024/03/05/boiler/10.csv";
  // Otherwise the file would carry the real time of the test run, later than the fake 2024 clock,
  // and would never count as an hour old.
  SetMTime(ten, now_);  // as if last written at 10:30 by the file system's clock too
  // Goes to the file of hour 12, which keeps its real, later modification time and so stays plain
  // while the clock moves on. The reads below therefore meet one compressed and one plain file.
  ASSERT_TRUE(s->Write(Point(now_ + 2 * kHour, base::Value(2.0))));
  ASSERT_TRUE(s->Flush());
  // Five minutes at a time, as in the case past 2038 below: a pass that ran late counts from its own end.
  bool compressed = false;
  for (int step = 0; step < 100 && !compressed; ++step) {
    clock_.Advance(base::Duration::Minutes(5));
    // Both conditions are needed: the compressed file alone could mean that the plain one is still
    // to be removed. The short wait gives the background task real time to react to each step of
    // the clock.
    compressed = Eventually([&] { return Exists(ten + ".gz") && !Exists(ten); }, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(compressed);

  auto points = All(*s);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Value, base::Value(1.0));
  EXPECT_EQ(points[1].Value, base::Value(2.0));
  auto it = s->Stream(chan::Context::Background(), {});
  ASSERT_TRUE(it);
  int n = 0;
  while ((*it)->Next()) ++n;
  EXPECT_EQ(n, 2);
}

// Past 2038-01-19, where a 32-bit time_t ends: a reading of 2040-06-01T12:00Z, with the clock at that
// hour, lands in that hour's file, is compressed two hours later (which compares the file's time with the
// clock) and reads back with the same instant.
TEST(StorePast2038, ReadingWrittenCompressedAndReadBack) {
  // 2222164800 seconds is above 2147483647, the largest signed 32-bit value.
  constexpr int64_t kNoon2040 = 2222164800000;  // 2040-06-01T12:00:00Z
  // The odd 1234 ms show on reading back whether the instant kept its milliseconds.
  const int64_t at = kNoon2040 + 1234;
  platform::testing::TempDir dir;
  chan::FakeClock clock(base::Time::UnixMilli(at));
  auto log = std::make_shared<RecordingLog>();
  auto s = tsmem::Open({WithDataDir(dir.Path()), WithClock(&clock), WithErrorLogger(log),
                        WithCompressionAge(base::Duration::Hours(1))});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Point(at, base::Value(21.5))));
  ASSERT_TRUE((*s)->Flush());
  const std::string noon = dir.Path() + "/2040/06/01/boiler/12.csv";
  // The file's real time is years before the clock's, so the pass that runs at open can take it when it
  // runs late (a loaded machine): then it is compressed already, and the reading must still read back.
  ASSERT_TRUE(Exists(noon) || Exists(noon + ".gz"));
  try {
    // Ties the file's age to the fake clock: it is new now and two hours old after the step below,
    // past the one-hour limit.
    if (Exists(noon)) SetMTime(noon, at);
  } catch (const std::runtime_error&) {
    ASSERT_TRUE(Exists(noon + ".gz"));  // taken by that pass between the two calls
  }

  // Two hours on, the noon file is old enough; a write of that later hour, then the next pass takes it.
  clock.Advance(base::Duration::Hours(2));
  ASSERT_TRUE((*s)->Write(Point(at + 2 * kHour, base::Value(22.5))));
  ASSERT_TRUE((*s)->Flush());
  // The passes come every five minutes of the clock, counted from the end of the last one: one that ran
  // late during the two hours' step may count its five minutes from after the next step, so the clock
  // moves on in steps of five minutes until a pass has taken the file.
  bool compressed = false;
  for (int step = 0; step < 100 && !compressed; ++step) {
    clock.Advance(base::Duration::Minutes(5));
    compressed = Eventually([&] { return Exists(noon + ".gz") && !Exists(noon); }, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(compressed);

  // The range ends at 13:00, so the second reading, from just after 14:00, is left out and exactly
  // one row must come back.
  auto rows = (*s)->Query(chan::Context::Background(),
                          {WithQueryTimeRange(base::Time::UnixMilli(kNoon2040), base::Time::UnixMilli(kNoon2040 + kHour))});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Timestamp, at);
  EXPECT_EQ((*rows)[0].Value, base::Value(21.5));
  // Anything the background work logs above INFO fails the test, even when the data reads back
  // correctly.
  for (const std::string& line : log->Lines()) {
    if (!line.starts_with("INFO ")) ADD_FAILURE() << line;  // the compression pass reports its file
  }
}

TEST_F(StoreTest, CloseIsFinal) {
  auto s = Open();
  // Deliberately not flushed: only Close can bring this point into its file. It is then counted
  // with a separate reader, because the closed store refuses queries.
  ASSERT_TRUE(s->Write(Point(now_, base::Value(1.0))));
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  // What was queued reached the file.
  EXPECT_EQ(internal::disk::Reader(dir_.Path()).Query({})->size(), 1u);
  for (auto st : {s->Write(Point(now_, base::Value(1.0))), s->Flush(), s->Sync()}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrStoreClosed));
  }
  EXPECT_TRUE(s->Query(chan::Context::Background(), {}).error().Is(ErrStoreClosed));
  EXPECT_TRUE(s->Stream(chan::Context::Background(), {}).error().Is(ErrStoreClosed));
  // The cache lives in memory and outlasts the writer, so latest values and cache settings remain
  // usable after Close.
  EXPECT_TRUE(s->Latest("boiler", "temp"));
  config::RuntimeConfigUpdate u;
  u.Cache = config::CacheConfigUpdate{.L3RetentionHours = 48};
  EXPECT_TRUE(s->UpdateConfig(&u));
  EXPECT_EQ(s->RuntimeConfig().Cache.L3RetentionHours, 48);
}

TEST(TypesTest, NamesAndTexts) {
  // 0 and 6 lie just outside the valid range of 1 to 5, and both must read as "invalid".
  for (auto [t, name] : std::vector<std::pair<int, std::string_view>>{
           {0, "invalid"}, {1, "int64"}, {2, "float64"}, {3, "bool"}, {4, "string"}, {5, "binary"}, {6, "invalid"}}) {
    EXPECT_EQ(String(static_cast<DataType>(t)), name);
    EXPECT_EQ(Valid(static_cast<DataType>(t)), t >= 1 && t <= 5);
  }
  EXPECT_EQ(ParseValue("1.234567e+06", "float64"), base::Value(1234567.0));
  // A text that does not parse gives the type's zero and no error, so a damaged value cannot be
  // told from a real 0.
  EXPECT_EQ(ParseValue("abc", "int64"), base::Value(int64_t{0}));
  EXPECT_EQ(ParseDataType("uint8"), DataType::Invalid);
  // With an unknown type name the text is kept as a string and no number is attempted.
  EXPECT_EQ(ParseValue("7", "uint8"), base::Value("7"));
}

}  // namespace
}  // namespace vaxo::tsmem
