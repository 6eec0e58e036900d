#include "tsmem/internal/disk/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/chan/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::disk {
namespace {

using testing::FaultFS;
using testing::ReadFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

constexpr int64_t kTen = 1709632800000;  // 2024-03-05T10:00:00Z
constexpr int64_t kMin = 60000;

base::Time At(int64_t ms) { return base::Time::UnixMilli(ms); }

// Keeps every report as "LEVEL msg source=... error=...".
class CaptureLog final : public Log {
 public:
  void Write(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) override {
    std::string line = fmt::format("{} {}", LevelName(level), msg);
    for (const auto& a : attrs) line += fmt::format(" {}={}", a.key, a.value.IsString() ? a.value.AsString() : "?");
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using platform::testing::Eventually;

// The tests' records come from a pool of their own: a record goes back to the pool that made it, whichever
// writer took it.
RecordPool testRecords;

RecordPtr Float(int64_t ts, std::string_view source, double v, std::string_view attr = "temperature") {
  RecordPtr r = testRecords.Acquire();
  r->Timestamp = ts;
  r->Source.assign(source);
  r->Attribute.assign(attr);
  r->SetFloat64(v);
  return r;
}

// Lines of every hour file below `dir`, headers left out.
size_t CountLines(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".csv") continue;
    std::string s = ReadFile(e.path().string());
    // The writer makes a file and then writes its header: a test that polls while the writer works can
    // find it in between, still empty (a full run saw it).
    if (s.empty()) continue;
    EXPECT_TRUE(s.starts_with(kHeader)) << e.path();
    n += static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) - 1;
  }
  return n;
}

class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithBaseDir(dir_.Path()), WithClock(&clock_), WithFileSystem(fs_), WithErrorLogger(log_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto l = New(opts);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  std::string Hour(std::string_view source, int64_t ms) const { return buildPath(dir_.Path(), source, ms); }

  TempDir dir_;
  platform::chan::FakeClock clock_{At(kTen + 30 * kMin)};
  std::shared_ptr<FaultFS> fs_ = std::make_shared<FaultFS>();
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
};

TEST_F(LoggerTest, ValueLandsInItsHourFileWithTheExactLine) {
  auto l = Make();
  auto r = Float(1709634900000, "boiler1", 21.5);  // 10:35:00
  r->Units = "C";
  ASSERT_TRUE(l->Write(std::move(r)));
  ASSERT_TRUE(l->Write(Float(1709634900001, "boiler1", 1234567, "flow")));
  l->Close();
  EXPECT_EQ(ReadFile(dir_.Path() + "/2024/03/05/boiler1/10.csv"),
            std::string(kHeader) +
                "1709634900000,boiler1,temperature,21.5,float64,,C,\n"
                "1709634900001,boiler1,flow,1.234567e+06,float64,,,\n");
  auto m = l->GetMetrics().Snapshot();
  EXPECT_EQ(m.RecordsWritten, 2u);
  EXPECT_EQ(m.BytesWritten, std::string_view("1709634900000,boiler1,temperature,21.5,float64,,C,\n").size() +
                                std::string_view("1709634900001,boiler1,flow,1.234567e+06,float64,,,\n").size());
  EXPECT_EQ(m.ActiveWriters, 0);
}

TEST_F(LoggerTest, TimeWindowIsTheCurrentHourWidenedByTheJitter) {
  auto l = Make();
  struct Case {
    int64_t ts;
    bool accepted;
  } cases[] = {
      {kTen - 3 * kMin, false},
      {kTen - 5000, true},
      {kTen - 5001, false},
      {kTen + 59 * kMin, true},
      {kTen + 60 * kMin + 5000, true},
      {kTen + 60 * kMin + 5001, false},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    auto st = l->Write(Float(c.ts, "s", 1));
    EXPECT_EQ(static_cast<bool>(st), c.accepted) << c.ts - kTen;
    if (!c.accepted) {
      ++refused;
      EXPECT_EQ(st.error().Text(), "disk: timestamp outside jitter window");
    }
  }
  auto m = l->GetMetrics().Snapshot();
  EXPECT_EQ(m.RecordsDropped, refused);
  EXPECT_EQ(m.RecordsJitterDropped, refused);

  l->SetJitterWindow(base::Duration{0});
  EXPECT_FALSE(l->Write(Float(kTen - 1, "s", 1)));
  EXPECT_TRUE(l->Write(Float(kTen, "s", 1)));
  EXPECT_TRUE(l->Write(Float(kTen + 60 * kMin, "s", 1)));
  EXPECT_FALSE(l->Write(Float(kTen + 60 * kMin + 1, "s", 1)));

  // The window follows the clock's hour, not the instant.
  clock_.Advance(base::Duration::Minutes(29) + base::Duration::Seconds(59));
  EXPECT_TRUE(l->Write(Float(kTen, "s", 1)));
  clock_.Advance(base::Duration::Seconds(2));
  EXPECT_FALSE(l->Write(Float(kTen + 59 * kMin, "s", 1)));
}

TEST_F(LoggerTest, RecordChecksComeFirstAndCountNothing) {
  auto l = Make();
  auto bad = Float(kTen, "a/b", 1);
  auto st = l->Write(std::move(bad));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk: invalid source name");
  EXPECT_EQ(l->GetMetrics().Snapshot().RecordsDropped, 0u);
}

TEST_F(LoggerTest, FullQueueRefusesAfterTheWaitButTheHookSawTheValue) {
  auto l = Make({WithChannelSize(1), WithWriteTimeout(base::Duration::Milliseconds(20))});
  std::atomic<int> hooked{0};
  l->SetOnWrite([&](int64_t ts, std::string_view source, std::string_view attr, const base::Value& v, uint8_t type,
                    std::string_view, std::string_view, std::string_view) {
    EXPECT_EQ(ts, kTen);
    EXPECT_EQ(source, "s");
    EXPECT_EQ(attr, "temperature");
    EXPECT_TRUE(v.IsFloat());
    EXPECT_EQ(type, kTypeFloat64);
    hooked.fetch_add(1);
  });
  fs_->HoldOpens();
  ASSERT_TRUE(l->Write(Float(kTen, "s", 1)));  // taken by the worker, which then waits at the gate
  ASSERT_TRUE(fs_->AwaitHeld());
  ASSERT_TRUE(l->Write(Float(kTen, "s", 2)));  // fills the queue
  auto st = l->Write(Float(kTen, "s", 3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk: write channel full");
  EXPECT_EQ(hooked.load(), 3);
  auto m = l->GetMetrics().Snapshot();
  EXPECT_EQ(m.RecordsChannelDropped, 1u);
  EXPECT_EQ(m.RecordsDropped, 1u);
  EXPECT_EQ(m.ChannelHighWater, 1u);
  fs_->ReleaseOpens();
  l->Close();
  EXPECT_EQ(CountLines(dir_.Path()), 2u);
}

// The hook of whole calls sees, once per call, the records that passed the checks and the window, in the
// order of the call; the per-record hook still sees each of them.
TEST_F(LoggerTest, TheHookOfWholeCallsGetsTheAdmittedRecordsInOrder) {
  auto l = Make();
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> single;
  l->SetOnWriteAll([&](std::span<const Record* const> records) {
    auto& call = calls.emplace_back();
    for (const Record* r : records) call.push_back(fmt::format("{}/{}", r->Source, r->Value().AsFloat()));
  });
  l->SetOnWrite([&](int64_t, std::string_view source, std::string_view, const base::Value& v, uint8_t,
                    std::string_view, std::string_view, std::string_view) {
    single.push_back(fmt::format("{}/{}", source, v.AsFloat()));
  });
  std::vector<RecordPtr> batch;
  batch.push_back(Float(kTen, "a", 1));
  batch.push_back(Float(kTen, "a/b", 2));                 // an invalid source
  batch.push_back(Float(kTen + 3 * 60 * kMin, "b", 3));  // outside the time window
  batch.push_back(nullptr);
  batch.push_back(Float(kTen + 1, "b", 4));
  batch.push_back(Float(kTen + 2, "a", 5));
  std::vector<base::Status> results(batch.size(), base::Ok());
  l->WriteAll(batch, results);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  ASSERT_TRUE(l->Write(Float(kTen + 3, "c", 6)));
  const std::vector<std::string> admitted = {"a/1", "b/4", "a/5"};
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], admitted);
  EXPECT_EQ(calls[1], std::vector<std::string>{"c/6"});
  EXPECT_EQ(single, (std::vector<std::string>{"a/1", "b/4", "a/5", "c/6"}));
  l->Close();
  EXPECT_EQ(CountLines(dir_.Path()), 4u);
}

TEST_F(LoggerTest, FlushAndSyncReturnAfterQueuedValuesAreInTheFiles) {
  auto l = Make();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l->Write(Float(kTen + i, fmt::format("s{}", i % 3), i)));
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(CountLines(dir_.Path()), 100u);
  int syncs = fs_->syncs.load();
  ASSERT_TRUE(l->Write(Float(kTen, "s0", 1)));
  ASSERT_TRUE(l->Sync());
  EXPECT_EQ(CountLines(dir_.Path()), 101u);
  EXPECT_GE(fs_->syncs.load(), syncs + 3) << "every open file was forced to storage";
}

TEST_F(LoggerTest, AStorageFlushThatHangsHoldsNoWriteBack) {
  // Every line asks for a sync; the first one hangs at the storage until released.
  auto l = Make({WithWriteTimeout(base::Duration::Seconds(5))});
  l->SetSyncRecordCount(1);
  fs_->HoldSyncs();
  ASSERT_TRUE(l->Write(Float(kTen, "s0", 0)));
  ASSERT_TRUE(fs_->AwaitSyncHeld());
  // Meanwhile far more lines than the queue holds go through, to files old and new, and reach them.
  auto small = Make({WithBaseDir(dir_.Path() + "/small"), WithChannelSize(10), WithWriteTimeout(base::Duration::Seconds(5))});
  small->SetSyncRecordCount(1);
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(small->Write(Float(kTen + i, fmt::format("s{}", i % 5), i)));
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(l->Write(Float(kTen + i, fmt::format("s{}", i % 5), i)));
  ASSERT_TRUE(l->Flush());
  ASSERT_TRUE(small->Flush());
  EXPECT_EQ(CountLines(dir_.Path() + "/small"), 1000u);
  EXPECT_EQ(l->GetMetrics().Snapshot().RecordsWritten, 1001u);
  fs_->ReleaseSyncs();
  ASSERT_TRUE(l->Sync());
  l->Close();
  small->Close();
  EXPECT_EQ(CountLines(dir_.Path()), 2001u);
  EXPECT_EQ(l->GetMetrics().Snapshot().SyncErrors + small->GetMetrics().Snapshot().RecordsDropped, 0u);
}

// The flush, sync and reaper ticks sleep while nothing arrives (no timer set at all once every file is
// closed), and the next line wakes them: it reaches its file and storage by the ticks alone, with no
// Flush or Sync call.
TEST_F(LoggerTest, TicksSleepWhileNothingArrivesAndTheNextLineWakesThem) {
  auto l = Make();
  EXPECT_EQ(clock_.Waiters(), 0u) << "nothing written, no timer";
  for (int line = 1; line <= 2; ++line) {
    const int syncs = fs_->syncs.load();
    ASSERT_TRUE(l->Write(Float(kTen + 30 * kMin + line, "s", line)));
    EXPECT_TRUE(Eventually([&] {
      clock_.Advance(base::Duration::Milliseconds(100));
      return CountLines(dir_.Path()) == static_cast<size_t>(line) && fs_->syncs.load() > syncs;
    })) << "line " << line << " flushed and synced by the ticks";
    // Nothing new: the flush and sync ticks stop; the reaper's stays while the file is open.
    EXPECT_TRUE(Eventually([&] {
      clock_.Advance(base::Duration::Seconds(1));
      return clock_.Waiters() == 1;
    })) << "line " << line;
  }
  EXPECT_TRUE(Eventually([&] {
    clock_.Advance(base::Duration::Minutes(5));
    return l->GetMetrics().Snapshot().ActiveWriters == 0 && clock_.Waiters() == 0;
  })) << "the idle file is closed, and no tick is left";
  EXPECT_EQ(CountLines(dir_.Path()), 2u);
}

TEST_F(LoggerTest, ANewerHourClosesTheSourcesOlderFilesOnly) {
  // A two-hour jitter lets one clock reading accept four hours, so that all writers are fresh.
  auto l = Make({WithJitterWindow(base::Duration::Hours(2))});
  const int64_t h8 = kTen - 120 * kMin, h9 = kTen - 60 * kMin, h12 = kTen + 120 * kMin;
  ASSERT_TRUE(l->Write(Float(h8 + 1, "s", 1)));
  ASSERT_TRUE(l->Write(Float(h9 + 1, "s", 1)));
  ASSERT_TRUE(l->Write(Float(h8 + 1, "other", 1)));
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(l->GetMetrics().Snapshot().ActiveWriters, 3);
  // Hour 12 opens: the limit is 12:00 - 1 h - 2 h = 09:00, so hour 8 of "s" goes and hour 9 stays.
  ASSERT_TRUE(l->Write(Float(h12 + 1, "s", 1)));
  ASSERT_TRUE(l->Flush());
  auto m = l->GetMetrics().Snapshot();
  EXPECT_EQ(m.FilesRotated, 1u);
  EXPECT_EQ(m.ActiveWriters, 3);
  // A late value for hour 9 still goes to the open writer; one for hour 8 reopens its file.
  ASSERT_TRUE(l->Write(Float(h9 + 2, "s", 2)));
  ASSERT_TRUE(l->Write(Float(h8 + 2, "s", 2)));
  l->Close();
  EXPECT_EQ(ReadFile(Hour("s", h8)), std::string(kHeader) + fmt::format("{},s,temperature,1,float64,,,\n", h8 + 1) +
                                         fmt::format("{},s,temperature,2,float64,,,\n", h8 + 2));
}

TEST_F(LoggerTest, IdleFilesCloseAndReopenWithoutASecondHeader) {
  platform::chan::FakeClock early(At(kTen + 10000));
  auto e = Make({WithClock(&early), WithBaseDir(dir_.Path() + "/early")});
  ASSERT_TRUE(e->Write(Float(kTen + 10000, "s", 1)));
  ASSERT_TRUE(e->Flush());
  ASSERT_EQ(e->GetMetrics().Snapshot().ActiveWriters, 1);
  early.Advance(base::Duration::Minutes(30));
  EXPECT_TRUE(Eventually([&] {
    early.Advance(base::Duration::Seconds(61));
    return e->GetMetrics().Snapshot().ActiveWriters == 0;
  }));
  EXPECT_EQ(e->GetMetrics().Snapshot().FilesRotated, 0u);
  ASSERT_TRUE(e->Write(Float(kTen + 20000, "s", 2)));
  e->Close();
  EXPECT_EQ(ReadFile(buildPath(dir_.Path() + "/early", "s", kTen)),
            std::string(kHeader) + fmt::format("{},s,temperature,1,float64,,,\n{},s,temperature,2,float64,,,\n",
                                               kTen + 10000, kTen + 20000));
}

TEST_F(LoggerTest, CloseIsFinalAndIdempotent) {
  auto l = Make();
  ASSERT_TRUE(l->Write(Float(kTen, "s", 1)));
  l->Close();
  l->Close();
  for (auto st : {l->Write(Float(kTen, "s", 2)), l->Flush(), l->Sync()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "disk: logger closed");
  }
  EXPECT_EQ(CountLines(dir_.Path()), 1u);
  l->SetJitterWindow(base::Duration::Seconds(9));
  EXPECT_EQ(l->ConfigSnapshot().JitterWindow.Plain(), base::Duration::Seconds(9)) << "settings outlive the worker";
}

TEST_F(LoggerTest, ArtifactsAreStoredBesideTheLinesAndNeverOverwritten) {
  auto l = Make();
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  RecordOption units = [](Record& r) { r.Units = "jpeg"; };
  auto p1 = l->WriteBinary(kTen, "cam", "shot", a, std::span(&units, 1));
  auto p2 = l->WriteBinary(kTen, "cam", "thumb", b);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, fmt::format("artifacts/{}.bin", kTen));
  EXPECT_EQ(*p2, fmt::format("artifacts/{}-1.bin", kTen));
  const std::string folder = dir_.Path() + "/2024/03/05/cam/";
  EXPECT_EQ(ReadFile(folder + *p1), std::string("\1\2\3"));
  EXPECT_EQ(ReadFile(folder + *p2), std::string("\4\5"));

  auto bad = l->WriteBinary(kTen, "a/b", "x", a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "disk: invalid source name");
  EXPECT_FALSE(fs::exists(dir_.Path() + "/2024/03/05/a"));

  auto late = l->WriteBinary(kTen - 10 * kMin, "cam", "x", a);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "disk: timestamp outside jitter window");
  EXPECT_FALSE(fs::exists(buildArtifactPath(dir_.Path(), "cam", kTen - 10 * kMin)));

  // The two lines above must be in their file before writes start failing.
  ASSERT_TRUE(l->Flush());
  fs_->write_err = ENOSPC;
  auto full = l->WriteBinary(kTen + 1, "cam", "x", a);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Text().starts_with("write artifact: write "));
  EXPECT_TRUE(full.error().Is(ErrnoError(ENOSPC)));
  fs_->write_err = 0;

  l->Close();
  EXPECT_EQ(ReadFile(dir_.Path() + "/2024/03/05/cam/10.csv"),
            std::string(kHeader) + fmt::format("{0},cam,shot,artifacts/{0}.bin,binary,,jpeg,\n", kTen) +
                fmt::format("{0},cam,thumb,artifacts/{0}-1.bin,binary,,,\n", kTen));
}

TEST_F(LoggerTest, EvictionClosesOnlyAMatchingHourFile) {
  auto l = Make();
  ASSERT_TRUE(l->Write(Float(kTen, "s", 1)));
  ASSERT_TRUE(l->Flush());
  const std::string path = Hour("s", kTen);
  l->EvictWriter(path + ".gz");
  l->EvictWriter("/elsewhere/2024/03/05/s/10.csv");
  EXPECT_EQ(l->GetMetrics().Snapshot().ActiveWriters, 1);
  l->EvictWriter(path);
  EXPECT_EQ(l->GetMetrics().Snapshot().ActiveWriters, 0);
  ASSERT_TRUE(l->Write(Float(kTen + 1, "s", 2)));
  l->Close();
  EXPECT_EQ(CountLines(dir_.Path()), 2u);
}

TEST_F(LoggerTest, EvictionsInARowLoseNoLine) {
  // The compression closes a file's writer whenever it looks at the file, as often as it likes: a line
  // whose writer was closed under it goes to the writer opened anew, however many times that happens.
  auto l = Make();
  const std::string path = Hour("s", kTen);
  constexpr int kValues = 5000;
  std::atomic<bool> done{false};
  std::thread evictor([&] {
    while (!done.load()) l->EvictWriter(path);
  });
  for (int i = 0; i < kValues; ++i) {
    while (!l->Write(Float(kTen + i, "s", i))) {
    }
  }
  ASSERT_TRUE(l->Flush());
  done = true;
  evictor.join();
  l->Close();
  EXPECT_EQ(l->GetMetrics().Snapshot().WriteErrors, 0u);
  EXPECT_EQ(CountLines(dir_.Path()), static_cast<size_t>(kValues));
}

// A record whose file cannot be opened waits for it (with the records of its source that follow); a
// line that a critical writer refuses is lost, counted and reported.
TEST_F(LoggerTest, StorageFailuresAreCountedAndReportedNotReturned) {
  auto l = Make();
  fs_->mkdir_err = EACCES;
  ASSERT_TRUE(l->Write(Float(kTen, "s", 1)));
  ASSERT_TRUE(l->Flush());
  ASSERT_TRUE(l->Write(Float(kTen, "s", 0)));
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(l->GetMetrics().Snapshot().WriteErrors, 0u);
  EXPECT_FALSE(fs::exists(Hour("s", kTen)));
  fs_->mkdir_err = 0;
  ASSERT_TRUE(l->Flush());
  ASSERT_TRUE(l->Write(Float(kTen, "s", 1)));
  fs_->write_err = ENOSPC;
  for (int i = 0; i < 4; ++i) {
    auto st = l->Sync();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("write to ")) << st.error().Text();
  }
  ASSERT_TRUE(l->Write(Float(kTen, "s", 2)));  // the writer is critical now: the line is refused
  ASSERT_FALSE(l->Flush());
  auto m = l->GetMetrics().Snapshot();
  EXPECT_EQ(m.WriteErrors, 1u);
  EXPECT_EQ(m.SyncErrors, 4u);
  auto lines = log_->Lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with("ERROR storage cannot be written, readings are refused until it recovers error="
                                   "create directory "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("WARN sync failed source=s error=write to "));
  EXPECT_TRUE(lines[5].starts_with("ERROR failed to write record source=s error=disk: storage unavailable: source=s"))
      << lines[5];
  EXPECT_TRUE(lines[6].starts_with("WARN flush failed source=s error=write to "));

  // Storage is back: the next sync clears the state and values are stored again.
  fs_->write_err = 0;
  ASSERT_TRUE(l->Sync());
  ASSERT_TRUE(l->Write(Float(kTen, "s", 3)));
  l->Close();
  EXPECT_EQ(ReadFile(Hour("s", kTen)), std::string(kHeader) + fmt::format("{0},s,temperature,1,float64,,,\n"
                                                                         "{0},s,temperature,0,float64,,,\n"
                                                                         "{0},s,temperature,1,float64,,,\n"
                                                                         "{0},s,temperature,3,float64,,,\n",
                                                                         kTen));
}

// From the first failed write (or a file system nearly full) Writable says no, so that the data routes
// refuse readings; the lines already taken wait in memory, and once a flush timer finds the storage
// taking data again (a probe file included) Writable says yes and the lines are in the file.
TEST_F(LoggerTest, WritableFailsWhileTheStorageCannotWriteAndTheTakenLinesWait) {
  const auto tick = base::Duration::Milliseconds(100);
  auto l = Make({WithFlushInterval(tick)});
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(tick);
      (void)l->Flush();  // the timer's turn has been taken once this returns
    }
  };
  ASSERT_TRUE(l->Write(Float(kTen, "s", 1)));
  ASSERT_TRUE(l->Flush());
  EXPECT_TRUE(l->Writable());

  fs_->write_err = ENOSPC;
  ASSERT_TRUE(l->Write(Float(kTen, "s", 2)));  // taken before anything knew
  ASSERT_TRUE(l->Write(Float(kTen, "t", 7)));  // its file cannot be begun: it waits for it
  ASSERT_FALSE(l->Flush());
  auto writable = l->Writable();
  ASSERT_FALSE(writable);
  EXPECT_TRUE(writable.error().Is(ErrStorageUnavailable));
  EXPECT_NE(writable.error().Text().find("no space left on device"), std::string::npos) << writable.error().Text();
  ticks(3);  // the flush and the probe file fail at every timer
  EXPECT_FALSE(l->Writable());

  fs_->write_err = 0;
  ASSERT_TRUE(Eventually([&] {
    ticks(1);
    return l->Writable().has_value();
  }));

  // A file system with too little room left is refused before a write fails on it. The room is looked at
  // by the flush timer, which sleeps while nothing arrives: the next reading wakes it.
  fs_->free_bytes = 1000;
  ASSERT_TRUE(l->Write(Float(kTen, "s", 3)));
  ASSERT_TRUE(Eventually([&] {
    ticks(1);
    return !l->Writable();
  }));
  fs_->free_bytes = -1;
  ASSERT_TRUE(Eventually([&] {
    ticks(1);
    return l->Writable().has_value();
  }));

  l->Close();
  EXPECT_EQ(ReadFile(Hour("s", kTen)),
            std::string(kHeader) + fmt::format("{0},s,temperature,1,float64,,,\n{0},s,temperature,2,float64,,,\n"
                                               "{0},s,temperature,3,float64,,,\n",
                                               kTen));
  EXPECT_EQ(ReadFile(Hour("t", kTen)), std::string(kHeader) + fmt::format("{0},t,temperature,7,float64,,,\n", kTen));
  EXPECT_EQ(l->GetMetrics().Snapshot().WriteErrors, 0u);
}

// A record's acknowledgement finishes once its line is in the file (not at the next flush tick, which
// here never comes): what the file held at that moment is what a process killed then would leave. A
// value history refuses for its own sake is done at once; one that is not written fails.
TEST_F(LoggerTest, AnAcknowledgementFinishesOnceItsLinesAreInTheFile) {
  // A queue of two: a request's two records go in without waiting for the writer, which starts with its
  // first work and on a loaded machine may take longer than the short time-out to take the first.
  auto l = Make({WithFlushInterval(base::Duration::Hours(1)), WithChannelSize(2),
                 WithWriteTimeout(base::Duration::Milliseconds(20))});
  struct outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    std::string file;  // the hour file's content when it finished
  };
  auto start = [&](outcome& o, std::string path) {
    return base::Ack::Start([&o, path](bool ok) {
      o.ok = ok;
      o.file = fs::exists(path) ? ReadFile(path) : "";
      o.calls.fetch_add(1);
    });
  };
  auto send = [&](outcome& o, std::vector<RecordPtr> records, std::string path) {
    base::Ack ack = start(o, std::move(path));
    for (auto& r : records) {
      r->ack = ack.Share();
      (void)l->Write(std::move(r));
    }
    ack.Done();
  };

  // Two records of one request, in two files: done once both are written, with one call.
  outcome two;
  {
    std::vector<RecordPtr> rs;
    rs.push_back(Float(kTen + 1, "a", 1));
    rs.push_back(Float(kTen + 2, "b", 2));
    send(two, std::move(rs), Hour("b", kTen));
  }
  ASSERT_TRUE(Eventually([&] { return two.calls.load() == 1; }));
  EXPECT_TRUE(two.ok);
  EXPECT_EQ(two.file, std::string(kHeader) + fmt::format("{},b,temperature,2,float64,,,\n", kTen + 2));
  EXPECT_EQ(ReadFile(Hour("a", kTen)), std::string(kHeader) + fmt::format("{},a,temperature,1,float64,,,\n", kTen + 1));

  // Values never stored: done at once, nothing written.
  for (std::string_view source : {"a", "a/b"}) {  // outside the time window; an invalid source
    outcome refused;
    std::vector<RecordPtr> rs;
    rs.push_back(Float(source == "a" ? kTen + 3 * 60 * kMin : kTen, source, 3));
    send(refused, std::move(rs), "");
    EXPECT_EQ(refused.calls.load(), 1);
    EXPECT_TRUE(refused.ok);
  }

  // A line whose file cannot be written: failed, and the bytes wait for a later write.
  fs_->write_err = ENOSPC;
  outcome lost;
  {
    std::vector<RecordPtr> rs;
    rs.push_back(Float(kTen + 5, "a", 5));
    send(lost, std::move(rs), "");
  }
  ASSERT_TRUE(Eventually([&] { return lost.calls.load() == 1; }));
  EXPECT_FALSE(lost.ok);
  fs_->write_err = 0;

  // No room in the queue: failed.
  fs_->HoldOpens();
  ASSERT_TRUE(l->Write(Float(kTen, "c", 1)));  // the worker waits at the gate with it
  ASSERT_TRUE(fs_->AwaitHeld());
  ASSERT_TRUE(l->Write(Float(kTen, "c", 2)));
  ASSERT_TRUE(l->Write(Float(kTen, "c", 3)));  // fills the queue
  outcome full;
  {
    std::vector<RecordPtr> rs;
    rs.push_back(Float(kTen, "c", 4));
    send(full, std::move(rs), "");
  }
  EXPECT_EQ(full.calls.load(), 1);
  EXPECT_FALSE(full.ok);
  fs_->ReleaseOpens();
  l->Close();
}

// A lane whose queue ran dry keeps the acknowledgements of a request that waits for other parts too (the
// rest of a post, say), and writes their lines out when nothing else comes: the request is answered once
// its last part finishes elsewhere, with its lines in their files, whatever the number of lanes.
TEST_F(LoggerTest, ARequestWithPartsElsewhereIsAnsweredOnceTheyFinish) {
  for (int lanes : {1, 3}) {
    auto l = Make({WithFlushInterval(base::Duration::Hours(1)), WithWriterLanes(lanes)});
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    std::vector<std::string> files;  // the hour files' contents when it finished
    std::vector<std::string> paths;
    base::Ack own = base::Ack::Start([&](bool good) {
      for (const auto& p : paths) files.push_back(fs::exists(p) ? ReadFile(p) : "");
      ok = good;
      calls.fetch_add(1);
    });
    for (int i = 0; i < 6; ++i) {
      const std::string source = fmt::format("p{}-{}", lanes, i);
      paths.push_back(Hour(source, kTen));
      RecordPtr r = Float(kTen + i, source, i);
      r->ack = own.Share();
      ASSERT_TRUE(l->Write(std::move(r)));
    }
    base::Ack elsewhere = own.Share();
    own.Done();
    // Every record is written while a part is still out: the request is not answered meanwhile.
    ASSERT_TRUE(Eventually([&] { return l->GetMetrics().RecordsWritten.load() == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 0) << lanes;
    elsewhere.Done();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; })) << lanes;
    EXPECT_TRUE(ok) << lanes;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(files[static_cast<size_t>(i)],
                std::string(kHeader) + fmt::format("{},p{}-{},temperature,{},float64,,,\n", kTen + i, lanes, i, i))
          << lanes;
    }
    l->Close();
  }
}

// A stream of requests that keeps a lane's queue busy: the lane lets their acknowledgements wait for
// later runs (one write of a file for many runs), and every one of them still finishes, once, as written,
// with no flush tick to help (it never comes here).
TEST_F(LoggerTest, UnderAStreamEveryAcknowledgementFinishes) {
  auto l = Make({WithFlushInterval(base::Duration::Hours(1)), WithWriteTimeout(base::Duration::Seconds(10))});
  constexpr int kRequests = 3000;
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < kRequests; ++i) {
    RecordPtr r = Float(kTen + 10 + i, fmt::format("s{}", i % 7), i);
    r->ack = base::Ack::Start([&](bool ok) { (ok ? done : failed).fetch_add(1); });
    ASSERT_TRUE(l->Write(std::move(r)));
  }
  ASSERT_TRUE(Eventually([&] { return done.load() + failed.load() == kRequests; }));
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_EQ(CountLines(dir_.Path()), size_t{kRequests}) << "every acknowledged line is in its file";
}

TEST_F(LoggerTest, ManyWritersLoseNothing) {
  auto l = Make({WithWriteTimeout(base::Duration::Seconds(5))});
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = l->Write(Float(kTen + i, fmt::format("src{}", (t * kEach + i) % 50), i));
        ASSERT_TRUE(st) << st.error().Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  l->Close();
  EXPECT_EQ(CountLines(dir_.Path()), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(l->GetMetrics().Snapshot().RecordsWritten, static_cast<uint64_t>(kThreads * kEach));
}

// Several lanes: every source's lines stay in the order they were handed over (each thread writes its
// own sources, half of it through WriteAll), a Flush returns only when every lane has appended what was
// queued before it, and Close writes out the rest.
size_t ThreadsNamed(std::string_view name) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile((e.path() / "comm").string());
    n += comm == std::string(name) + "\n" ? 1 : 0;
  }
  return n;
}

// A logger that nothing is written to runs its worker alone: the other lanes' tasks start with their first
// record and the syncer with its first sync. Close ends them all. A joined thread leaves the process's
// list a moment after the join returns (under emulation, noticeably later): an earlier test's threads may
// still show at the start, and this one's after Close, for that moment.
TEST_F(LoggerTest, LanesAndTheSyncerStartWithTheirFirstWork) {
  auto l = Make({WithWriterLanes(3), WithSyncInterval(base::Duration::Seconds(1))});
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("tsmem-writer") == 1 && ThreadsNamed("tsmem-syncer") == 0; }));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(l->Write(Float(kTen + i, fmt::format("s{}", i), i)));
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(CountLines(dir_.Path()), 30u);
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("tsmem-writer") == 3; }));
  EXPECT_EQ(ThreadsNamed("tsmem-syncer"), 0u);
  const int syncs = fs_->syncs.load();
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(base::Duration::Seconds(1));
    return fs_->syncs.load() > syncs;
  })) << "the sync tick hands the open files to the syncer";
  EXPECT_EQ(ThreadsNamed("tsmem-syncer"), 1u);
  l->Close();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("tsmem-writer") + ThreadsNamed("tsmem-syncer") == 0; }));
}

TEST_F(LoggerTest, LanesKeepEachSourcesOrderAndFlushWaitsForEveryLane) {
  auto l = Make({WithWriterLanes(3), WithChannelSize(64), WithWriteTimeout(base::Duration::Seconds(5))});
  constexpr int kThreads = 4, kSources = 5, kEach = 2000;
  auto write = [&](int from, int to) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = from; i < to; ++i) {
          std::vector<RecordPtr> batch;
          for (int s = 0; s < kSources; ++s) batch.push_back(Float(kTen + i, fmt::format("t{}s{}", t, s), i));
          if (i % 2 == 0) {
            std::vector<base::Status> results(batch.size(), base::Ok());
            l->WriteAll(batch, results);
            for (const auto& st : results) ASSERT_TRUE(st) << st.error().Text();
          } else {
            for (auto& r : batch) ASSERT_TRUE(l->Write(std::move(r)));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  write(0, kEach / 2);
  ASSERT_TRUE(l->Flush());
  EXPECT_EQ(CountLines(dir_.Path()), static_cast<size_t>(kThreads * kSources * kEach / 2));
  write(kEach / 2, kEach);
  l->Close();
  EXPECT_EQ(CountLines(dir_.Path()), static_cast<size_t>(kThreads * kSources * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int s = 0; s < kSources; ++s) {
      const std::string src = fmt::format("t{}s{}", t, s);
      std::string text = ReadFile(Hour(src, kTen));
      std::istringstream in(text.substr(std::string_view(kHeader).size()));
      std::string line;
      int next = 0;
      while (std::getline(in, line)) {
        ASSERT_EQ(line, fmt::format("{},{},temperature,{},float64,,,", kTen + next, src, next)) << src;
        ++next;
      }
      EXPECT_EQ(next, kEach) << src;
    }
  }
}

TEST(New, RefusesAMissingOrUnmakeableBaseDirectory) {
  auto none = New({WithBaseDir("")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "disk: base directory is required");
  TempDir dir;
  auto fs = std::make_shared<FaultFS>();
  fs->mkdir_err = EACCES;
  auto bad = New({WithBaseDir(dir.Path() + "/x"), WithFileSystem(fs)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), fmt::format("disk: create base directory: mkdir {}/x: permission denied", dir.Path()));
  auto ok = New({WithBaseDir(dir.Path() + "/a/b"), WithChannelSize(0), WithFlushInterval(base::Duration{-1})});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(fs::is_directory(dir.Path() + "/a/b"));
  EXPECT_EQ((*ok)->FlushInterval(), base::Duration::Milliseconds(100)) << "zero and negative options keep defaults";
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk
