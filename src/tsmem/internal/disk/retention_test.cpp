/*
 * Runs retention passes over real folders in a temporary directory and checks which folders
 * survive, what is counted and what is logged. Most tests lay out hour files with Day, set a fake
 * clock to a chosen UTC moment, and call RunOnce in their own thread, so results can be checked
 * straight away. The last test starts the background task instead and has to wait for its effects.
 * The fixture's settings and log are shared with the managers it makes, so a test changes the one
 * and reads the other directly.
 */
#include "tsmem/internal/disk/retention.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/chan/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/tree_testutil.h"

namespace vaxo::tsmem::internal::disk {
namespace {

using testing::Exists;
using testing::FaultFS;
using testing::RecordingLog;
using platform::testing::Eventually;
using platform::testing::TempDir;
using testing::WriteFile;

base::Time UTC(int64_t y, int m, int d, int h, int min) {
  return platform::timefmt::DateUTC(y, m, d, h, min, 0, 0);
}

class RetentionTest : public ::testing::Test {
 protected:
  // The manager keeps a pointer to the clock, so the clock must be declared before the manager and
  // outlive it. Without files the real file system is used.
  std::unique_ptr<RetentionManager> Make(platform::chan::Clock& clock, std::shared_ptr<FileSystem> files = nullptr) {
    return std::make_unique<RetentionManager>(dir_.Path(), config_, log_, TimeSource(&clock), files);
  }
  std::string At(std::string_view rel) const { return dir_.Path() + "/" + std::string(rel); }
  // An hour file of the source on that day ("2026/11/12").
  void Day(std::string_view day, std::string_view source, std::string_view file = "10.csv",
           std::string_view body = "0123456789") {
    WriteFile(At(fmt::format("{}/{}/{}", day, source, file)), body);
  }

  TempDir dir_;
  std::shared_ptr<DynamicConfig> config_ = std::make_shared<DynamicConfig>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

TEST_F(RetentionTest, DefaultPeriodDeletesDaysBeforeTheCutoffDay) {
  // 30 days before 2026-12-13 18:00 UTC is 2026-11-13 18:00: the cut is at that day's midnight.
  Day("2026/11/12", "s");
  // Lies a level deeper, so it checks that the size is summed through subfolders: 10 + 5 = 15
  // bytes for this day.
  Day("2026/11/12", "s", "artifacts/1.bin", "12345");
  Day("2026/11/13", "s");
  Day("2026/10/01", "s", "05.csv.gz");  // compressed files alone make a source too
  Day("2026/12/13", "s");
  platform::chan::FakeClock clock(UTC(2026, 12, 13, 18, 0));
  auto m = Make(clock);
  ASSERT_TRUE(m->RunOnce());
  EXPECT_FALSE(Exists(At("2026/11/12")));  // emptied day folder removed too
  EXPECT_FALSE(Exists(At("2026/10")));     // and the month it emptied
  EXPECT_TRUE(Exists(At("2026/11/13/s/10.csv")));
  EXPECT_TRUE(Exists(At("2026/12/13/s/10.csv")));
  const auto st = m->Stats();
  EXPECT_EQ(st.DaysDeleted, 2u);
  EXPECT_EQ(st.BytesReclaimed, 10u + 5u + 10u);
  // Folders are listed in no set order, so the reports are sorted before they are compared.
  auto info = log_->With("INFO deleted old data");
  std::sort(info.begin(), info.end());
  EXPECT_EQ(info, (std::vector<std::string>{"INFO deleted old data source=s date=2026-10-01 bytesReclaimed=10",
                                            "INFO deleted old data source=s date=2026-11-12 bytesReclaimed=15"}));
}

TEST_F(RetentionTest, ShortPeriodNeverTakesToday) {
  struct Case {
    int hour, minute;
    bool yesterday_kept;
  };
  // At 00:30 one hour back is 23:30 yesterday, so the cutoff is yesterday's midnight and yesterday
  // stays. At 01:30 it is 00:30 today, so yesterday goes. Each round writes the files again, which
  // restores what the round before deleted.
  for (const Case c : {Case{0, 30, true}, Case{1, 30, false}}) {
    Day("2026/12/11", "s");
    Day("2026/12/12", "s");
    Day("2026/12/13", "s");
    config_->SetRetentionDefault(base::Duration::Hours(1));
    platform::chan::FakeClock clock(UTC(2026, 12, 13, c.hour, c.minute));
    ASSERT_TRUE(Make(clock)->RunOnce());
    EXPECT_FALSE(Exists(At("2026/12/11/s"))) << c.hour;
    EXPECT_EQ(Exists(At("2026/12/12/s")), c.yesterday_kept) << c.hour;
    EXPECT_TRUE(Exists(At("2026/12/13/s/10.csv"))) << c.hour;
  }
}

// At noon on 13 December, two days put the cutoff for plain at the 11th and ten days put it for
// sysA at the 3rd. The folder of the 5th therefore goes for plain and stays for sysA.
TEST_F(RetentionTest, EachSourceFollowsItsOwnPeriod) {
  config_->SetRetentionDefault(base::Duration::Hours(24 * 2));
  config_->SetRetentionForPrefix("sys*", base::Duration::Hours(24 * 10));
  config_->SetRetentionForSource("sysKeep", {});  // exact 0: kept for ever, whatever the prefix says
  for (std::string_view s : {"plain", "sysA", "sysKeep"}) {
    Day("2026/12/05", s);
    Day("2026/11/20", s);
  }
  platform::chan::FakeClock clock(UTC(2026, 12, 13, 12, 0));
  ASSERT_TRUE(Make(clock)->RunOnce());
  EXPECT_FALSE(Exists(At("2026/12/05/plain")));
  EXPECT_TRUE(Exists(At("2026/12/05/sysA")));
  EXPECT_FALSE(Exists(At("2026/11/20/sysA")));
  EXPECT_TRUE(Exists(At("2026/11/20/sysKeep/10.csv")));
  EXPECT_TRUE(Exists(At("2026/12/05/sysKeep/10.csv")));
}

// The source legacy is found by its file, but the day walk passes over byUTC because it is not a
// number, so nothing is deleted there. The cleanup covers the whole tree, yet takes only empty
// folders.
TEST_F(RetentionTest, FoldersOutsideTheYearTreeGoOnlyWhenEmpty) {
  Day("byUTC/2020/01/01", "legacy");
  WriteFile(At("archive/2020/keep.zip"), "z");
  std::filesystem::create_directories(At("archive/empty/deeper"));
  platform::chan::FakeClock clock(UTC(2026, 12, 13, 12, 0));
  ASSERT_TRUE(Make(clock)->RunOnce());
  EXPECT_TRUE(Exists(At("byUTC/2020/01/01/legacy/10.csv")));
  EXPECT_TRUE(Exists(At("archive/2020/keep.zip")));
  EXPECT_FALSE(Exists(At("archive/empty")));
}

TEST_F(RetentionTest, FoldersTheWriterMayBeFillingStay) {
  // Empty folders of yesterday, today and tomorrow (UTC) are where the writer makes a new hour's file.
  for (std::string_view d : {"2026/12/12/a", "2026/12/13/b", "2026/12/14/c", "2026/12/10/d"}) {
    std::filesystem::create_directories(At(d));
  }
  platform::chan::FakeClock clock(UTC(2026, 12, 13, 23, 59));
  ASSERT_TRUE(Make(clock)->RunOnce());
  EXPECT_TRUE(Exists(At("2026/12/12/a")));
  EXPECT_TRUE(Exists(At("2026/12/13/b")));
  EXPECT_TRUE(Exists(At("2026/12/14/c")));
  // The day folder goes along with d inside it, while the month stays because it is also the month
  // of the kept days.
  EXPECT_FALSE(Exists(At("2026/12/10")));
}

TEST_F(RetentionTest, FailedDeletionIsReportedAndTriedAgain) {
  Day("2025/01/01", "s");
  Day("2025/01/01", "t");
  auto files = std::make_shared<FaultFS>();
  files->remove_all_err = EBUSY;
  platform::chan::FakeClock clock(UTC(2026, 12, 13, 12, 0));
  auto m = Make(clock, files);
  // A failed removal does not reach the caller: the pass still succeeds, with one warning for each
  // of the two sources and no day counted.
  ASSERT_TRUE(m->RunOnce());
  EXPECT_TRUE(Exists(At("2025/01/01/s/10.csv")));
  EXPECT_EQ(log_->With("WARN failed to delete old data path=" + At("2025/01/01/")).size(), 2u);
  EXPECT_EQ(m->Stats().DaysDeleted, 0u);

  files->remove_all_err = 0;
  ASSERT_TRUE(m->RunOnce());
  // With both sources gone, the day, month and year folders are emptied and removed in the same
  // pass.
  EXPECT_FALSE(Exists(At("2025")));
  EXPECT_EQ(m->Stats().DaysDeleted, 2u);
}

// A missing base directory lists as empty rather than as an error, so even a first start before
// any data stays quiet.
TEST_F(RetentionTest, MissingTreeDeletesAndReportsNothing) {
  RetentionManager m(At("absent"), config_, log_);
  ASSERT_TRUE(m.RunOnce());
  EXPECT_TRUE(log_->Lines().empty());
  EXPECT_EQ(m.Stats().DaysDeleted, 0u);
}

TEST_F(RetentionTest, TaskPassesAtOnceAndEveryHour) {
  Day("2026/01/01", "s");
  platform::chan::FakeClock clock(UTC(2026, 12, 13, 12, 0));
  auto m = Make(clock);
  m->Start();
  ASSERT_TRUE(Eventually([&] { return !Exists(At("2026/01/01")); }));
  // Wait for the task to be waiting on the clock before moving it; an Advance made too early might
  // not trigger the second pass.
  ASSERT_TRUE(clock.AwaitWaiters(1, base::Duration::Seconds(5)));
  Day("2026/01/02", "s");
  clock.Advance(base::Duration::Hours(1));
  EXPECT_TRUE(Eventually([&] { return !Exists(At("2026/01/02")); }));
  m->Stop();
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk
