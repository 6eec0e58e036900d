/*
 * Runs passes of the compression manager over temporary trees of hour files and checks what is
 * left on disk, in the counters and in the log. The fixture joins a temporary folder, a fake
 * clock, shared settings and a recording log; a test plants files aged against that clock, builds
 * a manager, calls RunOnce and reads the tree back. Some tests put a fault-injecting file system
 * under the manager to make creating, writing, syncing, renaming or removing fail. Others run a
 * real Logger beside the manager, so that lines arrive before, between and during passes. The last
 * one starts the periodic task and drives it by advancing the clock.
 */
#include "tsmem/internal/disk/compression.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cerrno>
#include <thread>

#include "platform/chan/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/logger.h"
#include "tsmem/internal/disk/reader.h"
#include "tsmem/internal/disk/tree_testutil.h"

namespace vaxo::tsmem::internal::disk {
namespace {

using testing::Exists;
using testing::FaultFS;
using testing::Gunzip;
using testing::ReadFile;
using testing::RecordingLog;
using testing::SetMTime;
using platform::testing::Eventually;
using platform::testing::TempDir;
using testing::WriteFile;
using testing::WriteGzip;

// 71 bytes with its newline. Lines puts it at the head of each body, so a copy joined from two
// bodies holds it a second time in the middle.
constexpr std::string_view kHead = "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n";
constexpr int64_t kTen = 1709632800000;  // 2024-03-05T10:00:00Z
constexpr int64_t kSec = 1000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

// Rows lie one millisecond apart and their values are the tag and the row number: Lines(kTen, 3,
// "old") holds old0, old1 and old2. Different tags make bodies that differ right after the header,
// which the comparison with a copy relies on.
std::string Lines(int64_t from, int n, std::string_view tag = "v") {
  std::string out(kHead);
  for (int i = 0; i < n; ++i) out += fmt::format("{},s,a,{}{},float64,,,\n", from + i, tag, i);
  return out;
}

class CompressionTest : public ::testing::Test {
 protected:
  // By default the clock stands at 13:00, two hours after hour 10 ended. It moves only when a test
  // advances it, so ages are exact to the millisecond.
  explicit CompressionTest(int64_t now = kTen + 3 * kHour) : clock_(base::Time::UnixMilli(now)) {}

  // A manager with its own counters, starting at 0, over the shared folder, settings and log. With
  // a null writer nothing is evicted and the plain file is removed directly.
  std::unique_ptr<CompressionManager> Make(std::shared_ptr<FileSystem> files = nullptr, Logger* writer = nullptr) {
    return std::make_unique<CompressionManager>(dir_.Path(), config_, log_, writer, TimeSource(&clock_), files);
  }
  std::string At(std::string_view rel) const { return dir_.Path() + "/" + std::string(rel); }
  int64_t Now() { return clock_.Now().UnixMilliseconds(); }
  // A plain hour file last written `ago` ms before now.
  std::string Old(std::string_view rel, std::string_view body, int64_t ago = 2 * kHour + kMin) {
    WriteFile(At(rel), body);
    // Must follow the write, which stamps the file with the machine's real time. Against the fake
    // clock's 2024 that looks far too new, and the pass would skip the file.
    SetMTime(At(rel), Now() - ago);
    return At(rel);
  }

  TempDir dir_;
  platform::chan::FakeClock clock_;
  std::shared_ptr<DynamicConfig> config_ = std::make_shared<DynamicConfig>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

// A file is taken when its last write is not after the cutoff and at least an hour plus the jitter
// window (5 s here) has passed. Both limits are inclusive: at age 1h, 3,604,000 ms is short of
// 3,605,000 and is skipped, while exactly 3,605,000 is taken.
TEST_F(CompressionTest, CandidatesByAgeJitterAndSwitch) {
  struct Case {
    const char* name;
    base::Duration age;
    bool enabled;
    int64_t ago;  // since the file's last write
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"two hours to the millisecond", base::Duration::Hours(2), true, 2 * kHour, true},
      {"a millisecond short of two hours", base::Duration::Hours(2), true, 2 * kHour - 1, false},
      {"age 1h, inside the hour and the jitter window", base::Duration::Hours(1), true, kHour + 4 * kSec, false},
      {"age 1h, past the hour and the jitter window", base::Duration::Hours(1), true, kHour + 5 * kSec, true},
      {"switched off", base::Duration::Hours(1), false, 30 * 24 * kHour, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    config_->SetCompressionAge(c.age);
    config_->SetCompressionEnabled(c.enabled);
    // Each case has its own folder. A file skipped by one case may be taken by a later pass with a
    // lower age, so the checks come straight after the case's own pass.
    const std::string rel = fmt::format("2024/03/05/s{}/10.csv", i++);
    const std::string path = Old(rel, Lines(kTen, 3), c.ago);
    ASSERT_TRUE(Make()->RunOnce());
    EXPECT_EQ(Exists(path + ".gz"), c.compressed) << c.name;
    EXPECT_EQ(Exists(path), !c.compressed) << c.name;
  }
}

TEST_F(CompressionTest, OnlyYearFoldersAreWalked) {
  // Each name breaks the year rule in one way or more: "3024" by its first character, "202" and
  // "20245" by their length, the two words by both.
  for (std::string_view top : {"byUTC", "archive", "3024", "202", "20245"}) {
    Old(fmt::format("{}/03/05/s/10.csv", top), Lines(kTen, 1));
  }
  Old("1999/03/05/s/10.csv", Lines(kTen, 1));
  // The year rule holds only at the top level; below it a folder of any name and depth is walked,
  // and only the ".csv" ending counts.
  Old("2024/x/y/z/deep.csv", Lines(kTen, 1));
  Old("2024/03/05/s/10.txt", "not an hour file");
  ASSERT_TRUE(Make()->RunOnce());
  for (std::string_view top : {"byUTC", "archive", "3024", "202", "20245"}) {
    EXPECT_TRUE(Exists(At(fmt::format("{}/03/05/s/10.csv", top)))) << top;
  }
  EXPECT_TRUE(Exists(At("1999/03/05/s/10.csv.gz")));
  EXPECT_TRUE(Exists(At("2024/x/y/z/deep.csv.gz")));
  EXPECT_TRUE(Exists(At("2024/03/05/s/10.txt")));
}

TEST_F(CompressionTest, CopyReplacesThePlainFile) {
  // At 32 bytes or more a line this is over 64,000 bytes, so the 32,768-byte copy buffer is filled
  // more than once.
  const std::string body = Lines(kTen, 2000);
  const std::string path = Old("2024/03/05/s/10.csv", body);
  auto m = Make();
  // Before any byte is counted the ratio stays 0 instead of dividing by zero.
  EXPECT_EQ(m->Stats().CompressionRatio, 0);
  ASSERT_TRUE(m->RunOnce());
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + ".gz.tmp"));
  EXPECT_EQ(Gunzip(path + ".gz"), body);
  // No file name and no time in the header.
  const std::string gz = ReadFile(path + ".gz");
  ASSERT_GE(gz.size(), 10u);
  // Byte 3 of a gzip header holds the flags for optional fields such as the file name, and bytes 4
  // to 7 the modification time.
  EXPECT_EQ(gz[3], 0);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));

  const auto st = m->Stats();
  EXPECT_EQ(st.FilesCompressed, 1u);
  EXPECT_EQ(st.BytesOriginal, body.size());
  EXPECT_EQ(st.BytesCompressed, gz.size());
  EXPECT_DOUBLE_EQ(st.CompressionRatio, static_cast<double>(gz.size()) / static_cast<double>(body.size()));
  EXPECT_EQ(log_->With("INFO compressed file"),
            std::vector<std::string>{fmt::format("INFO compressed file path={} originalSize={} compressedSize={}", path,
                                                 body.size(), gz.size())});
}

TEST_F(CompressionTest, PlainFileBesideACopyLosesNoLine) {
  const std::string hour = Lines(kTen, 3, "old");
  const std::string late = Lines(kTen + 50 * kMin, 2, "late");
  struct Case {
    const char* name;
    std::vector<std::string> copy;  // gzip members; {""} is an empty file
    std::string plain;
    std::string after;              // the copy's contents afterwards
    // True when the pass compressed or joined something; merely removing a left-over does not
    // raise the counter.
    bool counted;
  };
  // The case with more lines since the join, in numbers: the copy's members are 173 and 141 bytes,
  // and the plain file is 176. From start 0 the bytes differ; from 173 they agree for 141 bytes
  // and then the copy ends. So 314 - 173 = 141 bytes are skipped and only the last 35 are joined.
  // The header-only file matches the copy's first 71 bytes and is removed as nothing new.
  const std::vector<Case> cases = {
      {"empty copy", {""}, hour, hour, true},
      {"left over after the rename", {hour}, hour, hour, false},
      {"copy is the plain file's beginning", {hour}, hour + "1709632800999,s,a,more,float64,,,\n",
       hour + "1709632800999,s,a,more,float64,,,\n", true},
      {"lines that arrived after compression", {hour}, late, hour + late, true},
      {"left over after joining them", {hour, late}, late, hour + late, false},
      {"joined lines that got more since", {hour, late}, late + "1709636200000,s,a,later,float64,,,\n",
       hour + late + "1709636200000,s,a,later,float64,,,\n", true},
      {"a new file that holds only its header", {hour}, std::string(kHead), hour, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = At(fmt::format("2024/03/05/s{}/10.csv", i++));
    if (c.copy.size() == 1 && c.copy[0].empty()) {
      // Written raw, because even an empty gzip member has a header and a trailer. Only a size of
      // 0 sends the pass to a full compression instead of a comparison.
      WriteFile(path + ".gz", "");
    } else if (c.copy.size() == 1) {
      WriteGzip(path + ".gz", {c.copy[0]});
    } else {
      WriteGzip(path + ".gz", {c.copy[0], c.copy[1]});
    }
    WriteFile(path, c.plain);
    SetMTime(path, Now() - 3 * kHour);
    auto m = Make();
    ASSERT_TRUE(m->RunOnce());
    EXPECT_FALSE(Exists(path)) << c.name;
    EXPECT_EQ(Gunzip(path + ".gz"), c.after) << c.name;
    EXPECT_EQ(m->Stats().FilesCompressed, c.counted ? 1u : 0u) << c.name;
  }
}

TEST_F(CompressionTest, FailedCompressionLeavesThePlainFile) {
  struct Case {
    const char* name;
    std::atomic<int> FaultFS::*knob;
    // The beginning of the logged error: the step's name, then the failed operation, cut off
    // before the path.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"create", &FaultFS::create_err, "create temp: open "},
      {"write", &FaultFS::write_err, "compress: write "},
      {"sync", &FaultFS::sync_err, "sync temp: sync "},
      {"rename", &FaultFS::rename_err, "rename: rename "},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto files = std::make_shared<FaultFS>();
    (*files.*c.knob) = ENOSPC;
    // Large enough for compressed bytes to reach the file while lines are still being added. An
    // error that showed up only when the stream is finished would read "close gzip", not
    // "compress".
    const std::string body = Lines(kTen, 5000);
    const std::string path = Old(fmt::format("2024/03/05/s{}/10.csv", i++), body);
    auto m = Make(files);
    // The pass reports success although the file failed: failures go to the log, file by file.
    ASSERT_TRUE(m->RunOnce());
    EXPECT_EQ(ReadFile(path), body) << c.name;
    EXPECT_FALSE(Exists(path + ".gz")) << c.name;
    EXPECT_FALSE(Exists(path + ".gz.tmp")) << c.name;
    auto warn = log_->With("WARN failed to compress file path=" + path + " error=" + c.error);
    EXPECT_EQ(warn.size(), 1u) << c.name;
    EXPECT_EQ(m->Stats().FilesCompressed, 0u);

    // Storage answers again: the next pass compresses it.
    (*files.*c.knob) = 0;
    // The same manager keeps no list of failed files; the plain file is untouched and still old,
    // so the walk finds it again.
    ASSERT_TRUE(m->RunOnce());
    EXPECT_EQ(Gunzip(path + ".gz"), body) << c.name;
    EXPECT_FALSE(Exists(path)) << c.name;
  }
}

// A clock whose sleeps return at once, having moved its time to their end: the time it shows is the
// sum of what was slept.
class InstantClock final : public platform::chan::Clock {
 public:
  explicit InstantClock(base::Time start) : start_(start) {}
  base::Time Now() override { return start_.Add(Steady()); }
  base::Duration Steady() override { return {elapsed_.load()}; }
  bool WaitUntil(base::Duration deadline, std::stop_token) override {
    // The deadline is a point on Steady's scale, not a length: after 50 ms slept, a further 100 ms
    // arrives as 150. Time is never moved back.
    if (deadline.ns > elapsed_.load()) elapsed_ = deadline.ns;
    return true;
  }
  // Callbacks are dropped, so this clock suits code that sleeps, such as a direct RunOnce, not a
  // task driven by timers.
  platform::chan::Timer AfterFunc(base::Duration, std::function<void()>) override { return {}; }

 private:
  const base::Time start_;
  std::atomic<int64_t> elapsed_{0};
};

TEST_F(CompressionTest, RemovalIsRetriedAndThenLeftToTheNextPass) {
  auto files = std::make_shared<FaultFS>();
  files->remove_err = EBUSY;
  const std::string body = Lines(kTen, 10);
  const std::string path = Old("2024/03/05/s/10.csv", body);
  // The fixture's clock would leave the retry's sleep waiting for someone to advance it. Starting
  // at the same time keeps the planted file's age right.
  InstantClock clock(clock_.Now());
  auto m = std::make_unique<CompressionManager>(dir_.Path(), config_, log_, nullptr, TimeSource(&clock), files);

  ASSERT_TRUE(m->RunOnce());
  EXPECT_EQ(files->removes.load(), 5);
  // 50 + 100 + 200 + 400 + 800 ms: the wait doubles each time and also follows the fifth, last
  // failure.
  EXPECT_EQ(clock.Steady(), base::Duration::Milliseconds(1550));
  EXPECT_EQ(log_->With("WARN failed to remove original after compression path=" + path).size(), 1u);
  EXPECT_EQ(Gunzip(path + ".gz"), body);
  EXPECT_EQ(ReadFile(path), body);
  // The file counts as compressed once its copy is in place, even though the plain file could not
  // be removed.
  EXPECT_EQ(m->Stats().FilesCompressed, 1u);

  // Still refused at the next pass: reported as a locked left-over.
  ASSERT_TRUE(m->RunOnce());
  // The copy now exists, so this pass compares the two, finds nothing new and only tries the
  // removal again; hence the other warning.
  EXPECT_EQ(log_->With("WARN orphan csv still locked; will retry next pass path=" + path).size(), 1u);

  // Refused twice, then allowed: removed within one pass.
  files->remove_fails = 2;
  ASSERT_TRUE(m->RunOnce());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Gunzip(path + ".gz"), body);
  EXPECT_EQ(m->Stats().FilesCompressed, 1u);
}

TEST_F(CompressionTest, RemoveWithRetryOfAMissingPathSucceeds) {
  // A missing path ends the loop at the first attempt, without a sleep that the fake clock would
  // hold up.
  EXPECT_TRUE(Make()->removeWithRetry(At("nothing.csv")));
}

class CompressionWithWriterTest : public CompressionTest {
 protected:
  // 10:30, in the middle of hour 10, so that the writer takes values for that hour as current
  // ones.
  CompressionWithWriterTest() : CompressionTest(kTen + 30 * kMin) {}
};

TEST_F(CompressionWithWriterTest, LateValueForACompressedHourIsKept) {
  auto made = New({WithBaseDir(dir_.Path()), WithClock(&clock_), WithErrorLogger(log_)});
  ASSERT_TRUE(made);
  std::shared_ptr<Logger> writer = *made;
  writer->SetCompressionAge(base::Duration::Hours(1));
  auto write = [&](int64_t ts, double v) {
    RecordPtr r = writer->AcquireRecord();
    r->Timestamp = ts;
    r->Source = "s";
    r->Attribute = "a";
    r->SetFloat64(v);
    ASSERT_TRUE(writer->Write(std::move(r)));
    // Puts the line in the file before the test sets its modification time; a later write would
    // stamp it anew.
    ASSERT_TRUE(writer->Flush());
  };
  const std::string path = At("2024/03/05/s/10.csv");
  write(kTen + 30 * kMin, 1);
  // Four seconds into the next hour the writer still takes values of hour 10 (jitter window 5 s).
  clock_.Advance(base::Duration::Milliseconds(30 * kMin + 4 * kSec));
  // Declared after the writer and so destroyed before it, as the manager's plain pointer to the
  // writer requires.
  auto m = NewCompressionManager(*writer);
  SetMTime(path, Now() - 2 * kHour);  // old enough on the file system's own clock
  ASSERT_TRUE(m->RunOnce());          // the writer's open file is closed first
  ASSERT_TRUE(Exists(path + ".gz"));
  ASSERT_FALSE(Exists(path));

  write(kTen + 60 * kMin - 2 * kSec, 2);  // late, but inside the window
  // The writer has opened a new plain file beside the copy. The next pass joins it as a second
  // member, which keeps the values in order.
  ASSERT_TRUE(Exists(path));
  SetMTime(path, Now() - 2 * kHour);
  ASSERT_TRUE(m->RunOnce());
  EXPECT_FALSE(Exists(path));

  auto rows = Reader(dir_.Path()).Query({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Value, "1");
  EXPECT_EQ((*rows)[1].Value, "2");
  writer->Close();
}

TEST_F(CompressionWithWriterTest, PassesDuringWritesLoseAndRepeatNothing) {
  // The writer keeps adding lines to hour 10 while passes compress the file and join what arrives
  // after; the file system's clock is moved back before each pass so that the file is always old enough.
  auto made = New({WithBaseDir(dir_.Path()), WithClock(&clock_), WithErrorLogger(log_)});
  ASSERT_TRUE(made);
  std::shared_ptr<Logger> writer = *made;
  writer->SetCompressionAge(base::Duration::Hours(1));
  auto m = NewCompressionManager(*writer);
  const std::string path = At("2024/03/05/s/10.csv");
  constexpr int kValues = 3000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) {
      RecordPtr r = writer->AcquireRecord();
      // One millisecond apart, so the 3000 values fall into a single hour file and can be checked
      // by position at the end.
      r->Timestamp = kTen + i;
      r->Source = "s";
      r->Attribute = "a";
      r->SetInt64(i);
      // The record was moved into Write, so after a refusal a fresh one is filled for the next
      // try. Without the loop a refused value would be missing from the final count.
      while (!writer->Write(std::move(r))) {
        r = writer->AcquireRecord();
        r->Timestamp = kTen + i;
        r->Source = "s";
        r->Attribute = "a";
        r->SetInt64(i);
      }
      // Small steps let the file grow while passes run, so lines can arrive between the reading of
      // a file and its removal; the size check then keeps the plain file for the next pass.
      if (i % 50 == 0) (void)writer->Flush();
    }
    (void)writer->Flush();
    done = true;
  });
  // The result is ignored because the file may be missing, just removed by a pass and not yet
  // written again. If a write stamps it anew before the pass looks, that pass skips it and a later
  // one takes it.
  auto age = [&] {
    struct timespec ts[2] = {{static_cast<time_t>((Now() - 2 * kHour) / 1000), 0},
                             {static_cast<time_t>((Now() - 2 * kHour) / 1000), 0}};
    (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  };
  int passes = 0;
  while (!done) {
    age();
    ASSERT_TRUE(m->RunOnce());
    ++passes;
  }
  producer.join();
  // The last flush stamped the file with the real time; aged once more, it is taken by the final
  // pass, which sees all lines now that the producer has ended.
  age();
  ASSERT_TRUE(m->RunOnce());
  EXPECT_FALSE(Exists(path));
  EXPECT_GT(passes, 1);

  auto rows = Reader(dir_.Path()).Query({});
  ASSERT_TRUE(rows);
  // The exact number rules out repeated lines as well as lost ones.
  ASSERT_EQ(rows->size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ((*rows)[i].Value, std::to_string(i));
  EXPECT_TRUE(log_->With("WARN").empty());
  EXPECT_TRUE(log_->With("ERROR").empty());
  writer->Close();
}

// Writers retired together (idle, or a newer hour opened) are closed one after the other by the syncer,
// each close forcing its file to storage. While a slow one is under way, the next waits with its last
// lines still in memory: a pass must not compress and remove that file before those lines are in it.
TEST_F(CompressionWithWriterTest, LinesOfARetiredWriterWaitingToBeClosedAreKept) {
  auto fs = std::make_shared<FaultFS>();
  // The long intervals keep the flush and sync ticks from writing the lines out when the clock
  // moves two hours on.
  auto made = New({WithBaseDir(dir_.Path()), WithClock(&clock_), WithErrorLogger(log_), WithFileSystem(fs),
                   WithFlushInterval(base::Duration::Hours(24)), WithSyncInterval(base::Duration::Hours(24))});
  ASSERT_TRUE(made);
  std::shared_ptr<Logger> writer = *made;
  // Two sources mean two hour files, each with its own writer to retire.
  for (const char* source : {"a", "s"}) {
    RecordPtr r = writer->AcquireRecord();
    r->Timestamp = kTen + 30 * kMin;
    r->Source = source;
    r->Attribute = "x";
    r->SetFloat64(1);
    ASSERT_TRUE(writer->Write(std::move(r)));
  }
  ASSERT_TRUE(Eventually([&] { return writer->GetMetrics().RecordsWritten.load() == 2; }));  // in memory
  // The lines woke the writer's ticks (flush, sync, the reaper's), which a logger with nothing written
  // does not set.
  ASSERT_TRUE(clock_.AwaitWaiters(3, base::Duration::Seconds(10)));
  // Storage stalls; two hours on, both idle writers are retired, and the syncer's close of the first
  // waits for its sync.
  fs->HoldSyncs();
  clock_.Advance(base::Duration::Hours(2));
  ASSERT_TRUE(fs->AwaitSyncHeld());
  const std::string a = At("2024/03/05/a/10.csv");
  const std::string s = At("2024/03/05/s/10.csv");
  // Which writer is closed first is left open, so the test takes the file whose sync is not the
  // one held.
  const std::string waiting = fs->HeldSyncPaths().at(0) == a ? s : a;
  SetMTime(waiting, Now() - 2 * kHour);  // a candidate; the other file is left alone

  // The manager gets the real file system, so the held syncs stall only the writer's files and not
  // the compressed copy.
  auto m = Make(nullptr, writer.get());
  std::atomic<bool> done{false};
  std::thread pass([&] {
    (void)m->RunOnce();
    done = true;
  });
  // The pass ends, or it closes the waiting writer itself, which needs storage too.
  (void)Eventually([&] { return done.load() || fs->HeldSyncPaths().size() == 2; });
  // Must come before the join: a pass that is closing the waiting writer cannot end while syncs
  // are held.
  fs->ReleaseSyncs();
  pass.join();
  ASSERT_TRUE(writer->Flush());
  writer->Close();

  auto rows = Reader(dir_.Path()).Query({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_TRUE(Exists(waiting + ".gz"));
}

TEST_F(CompressionTest, TaskPassesAtOnceAndEveryFiveMinutes) {
  const std::string first = Old("2024/03/05/a/10.csv", Lines(kTen, 1));
  auto m = Make();
  m->Start();
  ASSERT_TRUE(Eventually([&] { return Exists(first + ".gz"); }));
  // The next pass's timer must be set before the clock moves; otherwise the five minutes would be
  // counted from the later time.
  ASSERT_TRUE(clock_.AwaitWaiters(1, base::Duration::Seconds(5)));
  const std::string second = Old("2024/03/05/b/10.csv", Lines(kTen, 1));
  clock_.Advance(base::Duration::Minutes(5) - base::Duration::Milliseconds(1));
  // One millisecond short of the interval the plain file is still there.
  EXPECT_TRUE(Exists(second));
  clock_.Advance(base::Duration::Milliseconds(1));
  EXPECT_TRUE(Eventually([&] { return Exists(second + ".gz"); }));
  m->Stop();
  // A second Stop does nothing, which the destructor relies on when it calls Stop again.
  m->Stop();
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk
