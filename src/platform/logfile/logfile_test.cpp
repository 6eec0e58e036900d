/*
 * Checks rotating files from the outside: the tests write through a File in a temporary folder,
 * then compare the names and contents found there. Record sizes are chosen against max_size so
 * that simple sums tell which write rotates. Where exact backup names matter, a fake clock fixes
 * the rotation times. WaitIdle comes before any look at the backups, because they are compressed
 * and deleted on another thread.
 */
#include "platform/logfile/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/clock.h"
#include "platform/testing/tempdir.h"

namespace vaxo::platform::logfile {
namespace {

namespace fs = std::filesystem;
using base::Duration;
using base::Time;
using ::testing::UnorderedElementsAre;

// An upper bound in real time, which a fake clock does not affect; the wait ends as soon as the
// worker has caught up.
constexpr Duration kWait = Duration::Seconds(10);

using testing::TempDir;

// The names in a test's folder.
std::set<std::string> Names(const TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.Path())) out.insert(e.path().filename().string());
  return out;
}

// A missing file reads as an empty string, so a wrong name shows up as a content mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// The length n includes the newline, so the default is 39 letters plus a newline; n must be at
// least 1.
std::string Record(char c, size_t n = 40) { return std::string(n - 1, c) + "\n"; }

// The time is handed over in a zone two hours ahead, so a stamp made without conversion to UTC
// would read 13-45-10. The paths cover a folder, no folder, no extension, and a dotted folder with
// a double extension.
TEST(LogfileBackupName, InsertsUTCStampBeforeExtension) {
  Time t = Time::UnixMilli(1714563910123).InZone(7200, "CEST");  // 2024-05-01T11:45:10.123Z
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/app/trace/diagnostics.log", "/app/trace/diagnostics-2024-05-01T11-45-10.123.log"},
      {"vaxolink.log", "vaxolink-2024-05-01T11-45-10.123.log"},
      {"/var/log/plain", "/var/log/plain-2024-05-01T11-45-10.123"},
      {"/a.b/c.tar.gz", "/a.b/c.tar-2024-05-01T11-45-10.123.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupName(c.path, t), c.want) << c.path;
}

// Three rotations with two backups kept: backups carry the rotation times, are gzip files holding exactly
// the rotated records, and the oldest one is gone.
TEST(LogfileFile, RotatesCompressesAndKeepsNewestBackups) {
  TempDir dir;
  chan::FakeClock clock(Time::UnixMilli(1714563910123));
  File f({.path = dir.File("diagnostics.log"), .max_size = 100, .max_backups = 2, .compress = true, .clock = &clock});

  std::vector<std::string> files;  // contents of each file, in the order they were begun
  // The clock moves after both records of a letter, so each rotation falls on the next letter's
  // first write, where 80 + 40 > 100. The "a" file is thus stamped 11.623, "b" 13.123 and "c"
  // 14.623, while "d" stays live.
  for (char c : std::string("abcd")) {
    std::string content = Record(c) + Record(c);  // 80 bytes: the next record does not fit
    ASSERT_TRUE(f.Write(Record(c)));
    ASSERT_TRUE(f.Write(Record(c)));
    files.push_back(content);
    clock.Advance(Duration::Milliseconds(1500));
  }
  ASSERT_TRUE(f.WaitIdle(kWait));

  // Rotations happened at +1.5 s, +3 s and +4.5 s; the first backup (records "a") was deleted.
  EXPECT_THAT(Names(dir), UnorderedElementsAre("diagnostics.log", "diagnostics-2024-05-01T11-45-13.123.log.gz",
                                                "diagnostics-2024-05-01T11-45-14.623.log.gz"));
  EXPECT_EQ(Gunzip(dir.File("diagnostics-2024-05-01T11-45-13.123.log.gz")), files[1]);
  EXPECT_EQ(Gunzip(dir.File("diagnostics-2024-05-01T11-45-14.623.log.gz")), files[2]);
  EXPECT_EQ(ReadFile(dir.File("diagnostics.log")), files[3]);

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("diagnostics.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("diagnostics-2024-05-01T11-45-14.623.log.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Since 40 + 40 > 50, each write after the first rotates, one second apart. With max_backups left
// at 0 and compression off, the worker leaves both backups as they are.
TEST(LogfileFile, UncompressedBackupsAndUnlimitedCount) {
  TempDir dir;
  chan::FakeClock clock(Time::UnixMilli(1714563910123));
  File f({.path = dir.File("app.log"), .max_size = 50, .clock = &clock});
  for (char c : std::string("abc")) {
    ASSERT_TRUE(f.Write(Record(c)));
    clock.Advance(Duration::Seconds(1));
  }
  ASSERT_TRUE(f.WaitIdle(kWait));
  EXPECT_THAT(Names(dir), UnorderedElementsAre("app.log", "app-2024-05-01T11-45-11.123.log",
                                                "app-2024-05-01T11-45-12.123.log"));
  EXPECT_EQ(ReadFile(dir.File("app-2024-05-01T11-45-11.123.log")), Record('a'));
}

TEST(LogfileFile, AgeLimitDeletesOldBackups) {
  TempDir dir;
  chan::FakeClock clock(Time::UnixMilli(1714563910123));
  File f({.path = dir.File("app.log"), .max_size = 50, .max_age = Duration::Hours(24), .clock = &clock});
  ASSERT_TRUE(f.Write(Record('a')));
  ASSERT_TRUE(f.Rotate());  // backup at day 0
  clock.Advance(Duration::Hours(20));
  ASSERT_TRUE(f.Write(Record('b')));
  ASSERT_TRUE(f.Rotate());  // backup at day 0 + 20 h: both younger than a day
  ASSERT_TRUE(f.WaitIdle(kWait));
  // Two backups and the live file, which Rotate has already created anew and left empty.
  EXPECT_EQ(Names(dir).size(), 3u);

  clock.Advance(Duration::Hours(10));  // the first backup is now 30 h old
  ASSERT_TRUE(f.Write(Record('c')));
  ASSERT_TRUE(f.Rotate());
  ASSERT_TRUE(f.WaitIdle(kWait));
  // The three backups are now 30, 10 and 0 hours old against a limit of 24, so just the first one
  // goes.
  EXPECT_THAT(Names(dir), UnorderedElementsAre("app.log", "app-2024-05-02T07-45-10.123.log",
                                                "app-2024-05-02T17-45-10.123.log"));
}

// The refused write must leave the file at 40 bytes without rotating it: the 10 bytes that follow
// fill it to exactly 50, which still fits.
TEST(LogfileFile, OversizedWriteIsRefusedAndNothingWritten) {
  TempDir dir;
  File f({.path = dir.File("app.log"), .max_size = 50});
  ASSERT_TRUE(f.Write(Record('a')));
  auto st = f.Write(std::string(51, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 51 exceeds maximum file size 50");
  ASSERT_TRUE(f.Write(std::string(10, 'y')));
  EXPECT_EQ(ReadFile(dir.File("app.log")), Record('a') + std::string(10, 'y'));
}

TEST(LogfileFile, AppendsToExistingFileAndRotatesOneThatWouldOverflow) {
  TempDir dir;
  chan::FakeClock clock(Time::UnixMilli(1714563910123));
  { std::ofstream(dir.File("app.log")) << "old\n"; }
  {
    File f({.path = dir.File("app.log"), .max_size = 50, .clock = &clock});
    ASSERT_TRUE(f.Write("new\n"));
    ASSERT_TRUE(f.Close());
    ASSERT_TRUE(f.Write("again\n"));  // a closed file is opened again and appended to
  }
  EXPECT_EQ(ReadFile(dir.File("app.log")), "old\nnew\nagain\n");

  // The first File is gone by now, as two must not share a path. This one learns of the 14 bytes
  // from the file on disk.
  File g({.path = dir.File("app.log"), .max_size = 50, .clock = &clock});
  ASSERT_TRUE(g.Write(std::string(45, 'z')));  // 14 + 45 > 50: the old file becomes a backup first
  ASSERT_TRUE(g.WaitIdle(kWait));
  EXPECT_EQ(ReadFile(dir.File("app-2024-05-01T11-45-10.123.log")), "old\nnew\nagain\n");
  EXPECT_EQ(ReadFile(dir.File("app.log")), std::string(45, 'z'));
}

// The clock stands still, so both rotations ask for 10.123; the second finds that name taken and
// moves on to 10.124.
TEST(LogfileFile, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  chan::FakeClock clock(Time::UnixMilli(1714563910123));
  File f({.path = dir.File("app.log"), .max_size = 50, .clock = &clock});
  for (char c : std::string("abc")) ASSERT_TRUE(f.Write(std::string(45, c)));
  ASSERT_TRUE(f.WaitIdle(kWait));
  EXPECT_THAT(Names(dir), UnorderedElementsAre("app.log", "app-2024-05-01T11-45-10.123.log",
                                                "app-2024-05-01T11-45-10.124.log"));
  EXPECT_EQ(ReadFile(dir.File("app-2024-05-01T11-45-10.123.log")), std::string(45, 'a'));
  EXPECT_EQ(ReadFile(dir.File("app-2024-05-01T11-45-10.124.log")), std::string(45, 'b'));
}

// Writers on many threads: every file, live or backup, holds whole records only, and none is lost.
TEST(LogfileFile, ConcurrentWritersNeverSplitRecords) {
  TempDir dir;
  // With no limit on count or age and no compression, every record is still on disk as plain text
  // to be counted.
  File f({.path = dir.File("app.log"), .max_size = 1000});
  constexpr int kThreads = 4, kPerThread = 200;
  {
    // The threads are joined when this block ends, so nothing is written during the count.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(f.Write(Record(static_cast<char>('a' + t), 30 + t * 7)));
      });
    }
  }
  ASSERT_TRUE(f.WaitIdle(kWait));
  int records = 0;
  for (const std::string& name : Names(dir)) {
    std::istringstream in(ReadFile(dir.File(name)));
    for (std::string line; std::getline(in, line); ++records) {
      ASSERT_FALSE(line.empty());
      size_t t = static_cast<size_t>(line[0] - 'a');
      // The first letter tells the writer and so the length: "c" is thread 2, whose records have
      // 44 bytes with the newline and 43 without. A record split between files or mixed with
      // another would break this match.
      EXPECT_EQ(line, std::string(29 + t * 7, line[0])) << name;
    }
  }
  EXPECT_EQ(records, kThreads * kPerThread);
}

}  // namespace
}  // namespace vaxo::platform::logfile
