#include "dataarchiver/dataarchiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"

namespace vaxo::dataarchiver {
namespace {

namespace fs = std::filesystem;
namespace chan = platform::chan;

// Counts the sweep's passes by the trace line each one writes.
class PassCounter {
 public:
  PassCounter() {
    rlog::Initialize({});
    rlog::SetDebug(true);
    rlog::SetTraceRecordWriter([this](std::string_view line) {
      if (line.find("dataarchiver.processArchives : Trace(7) : Processing data archive scheduler to remove "
                    "miscelleneous archive files") != std::string_view::npos) {
        ++passes_;
      }
      return platform::base::Ok();
    });
  }
  ~PassCounter() {
    rlog::SetTraceRecordWriter(nullptr);
    rlog::SetDebug(false);
  }
  // Waits (for real, within the shared limit) until `n` passes have begun.
  bool Reached(int n) const {
    return platform::testing::Eventually([&] { return passes_.load() >= n; });
  }
  int Count() const { return passes_.load(); }

 private:
  std::atomic<int> passes_{0};
};

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_ + "/metrics/archive";
    fs::create_directories(dir_ + "/metrics");
  }
  void TearDown() override {
    Shutdown();
  }

  // Waits (for real, within the shared limit) until the archive path is gone.
  bool GoneSoon() const {
    return platform::testing::Eventually([&] { return !fs::exists(fs::symlink_status(archive_)); });
  }

  platform::testing::TempDir tmp_{"dataarchiver"};
  std::string dir_ = tmp_.Path();
  std::string archive_;
  PassCounter passes_;
  // Members, so that TearDown stops the sweep before they go.
  chan::FakeClock clock_;
  chan::FakeClock other_;
};

TEST_F(ArchiverTest, OnePassRemovesOnlyWhatIsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool gone;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, true},
      {"empty folder", [](const std::string& p) { fs::create_directory(p); }, true},
      {"plain file", [](const std::string& p) { std::ofstream(p) << "x"; }, true},
      {"folder with a file",
       [](const std::string& p) {
         fs::create_directory(p);
         std::ofstream(p + "/keep.csv") << "x";
       },
       false},
      {"link to a folder elsewhere",
       [this](const std::string& p) {
         fs::create_directories(dir_ + "/elsewhere");
         fs::create_directory_symlink(dir_ + "/elsewhere", p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(archive_);
    DataArchiver(archive_).processArchives();
    EXPECT_EQ(!fs::exists(fs::symlink_status(archive_)), c.gone);
    fs::remove_all(archive_);
  }
  EXPECT_TRUE(fs::exists(dir_ + "/elsewhere"));  // a link is removed, never what it points to
}

TEST_F(ArchiverTest, DeleteReportsWhatItCannotRemove) {
  ArDelete del;
  EXPECT_TRUE(del.Archive(archive_, ""));  // missing: nothing to do
  fs::create_directory(archive_);
  std::ofstream(archive_ + "/f") << "x";
  auto st = del.Archive(archive_, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Directory not empty");
  EXPECT_TRUE(fs::exists(archive_ + "/f"));
}

TEST_F(ArchiverTest, SweepRunsEveryHalfHour) {
  chan::FakeClock& clock = clock_;
  fs::create_directory(archive_);
  std::ofstream(archive_ + "/f") << "x";
  InitializeWith(archive_, clock);
  ASSERT_TRUE(clock.AwaitWaiters(1, base::Duration::Seconds(5)));
  clock.Advance(kSweepPeriod);
  ASSERT_TRUE(passes_.Reached(1));
  // The pass has begun: once the sweep waits again it is over, and the folder with a file stayed.
  ASSERT_TRUE(clock.AwaitWaiters(1, base::Duration::Seconds(5)));
  EXPECT_TRUE(fs::exists(archive_ + "/f"));

  fs::remove(archive_ + "/f");
  clock.Advance(kSweepPeriod - base::Duration::Seconds(1));
  EXPECT_EQ(passes_.Count(), 1);  // still waiting for the tick
  EXPECT_TRUE(fs::exists(archive_));
  clock.Advance(base::Duration::Seconds(1));
  EXPECT_TRUE(GoneSoon());

  // A new start replaces the sweep: only the new one waits, on its own clock.
  chan::FakeClock& other = other_;
  InitializeWith(archive_, other);
  ASSERT_TRUE(other.AwaitWaiters(1, base::Duration::Seconds(5)));
  EXPECT_EQ(clock.Waiters(), 0u);
  std::ofstream(archive_) << "a file this time";
  other.Advance(kSweepPeriod);
  EXPECT_TRUE(GoneSoon());
}

}  // namespace
}  // namespace vaxo::dataarchiver
