// Failures a rotating file claims to survive: a disk that fills in the middle of a record, and a
// compression cut short by a crash.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/chan/clock.h"
#include "platform/logfile/logfile.h"
#include "platform/testing/tempdir.h"

namespace vaxo::platform::logfile {
namespace {

namespace fs = std::filesystem;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child's side of the test below; its exit code says what went wrong.
[[noreturn]] void FillDiskMidRecord(const std::string& path) {
  std::signal(SIGXFSZ, SIG_IGN);
  File f({.path = path, .max_size = 1 << 20});
  const std::string rec(40, 'r');
  if (!f.Write(rec) || !f.Write(rec)) std::_Exit(2);
  rlimit lim{100, 100};
  setrlimit(RLIMIT_FSIZE, &lim);
  if (f.Write(rec)) std::_Exit(3);  // would end at 120 bytes: only 20 of them fit
  if (ReadWholeFile(path) != rec + rec) std::_Exit(4);
  lim = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &lim);  // the disk has room again: writing goes on where whole records end
  if (!f.Write("tail\n")) std::_Exit(5);
  std::_Exit(ReadWholeFile(path) == rec + rec + "tail\n" ? 0 : 6);
}

// The file size limit of the process stands in for a full disk: the write that crosses it is cut short,
// the next one fails outright. Runs in a child process so the limit does not touch other tests.
TEST(LogfileFaultDeathTest, WriteCutShortLeavesOnlyWholeRecords) {
  testing::TempDir dir("logfile-fault");
  EXPECT_EXIT(FillDiskMidRecord(dir.File("app.log")), ::testing::ExitedWithCode(0), "");
}

// A crash during compression leaves the backup and a truncated .gz. The next File on the path finishes
// the job after its first open: a complete .gz, and the plain backup gone.
TEST(LogfileFault, InterruptedCompressionIsRedoneAfterRestart) {
  testing::TempDir tmp("logfile-fault");
  const std::string dir = tmp.Path();
  const std::string backup = dir + "/app-2024-05-01T11-45-10.123.log";
  const std::string content(5000, 'q');
  { std::ofstream(backup, std::ios::binary) << content; }
  { std::ofstream(backup + ".gz", std::ios::binary) << "\x1f\x8b\x08"; }  // a gzip header and nothing more

  chan::FakeClock clock(base::Time::UnixMilli(1714563990000));
  File f({.path = dir + "/app.log", .max_size = 1 << 20, .max_backups = 2, .compress = true, .clock = &clock});
  ASSERT_TRUE(f.Write("line\n"));
  ASSERT_TRUE(f.WaitIdle(base::Duration::Seconds(10)));

  EXPECT_FALSE(fs::exists(backup));
  gzFile gz = gzopen((backup + ".gz").c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string got(6000, '\0');
  int n = gzread(gz, got.data(), static_cast<unsigned>(got.size()));
  gzclose(gz);
  ASSERT_GE(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, content);
}

}  // namespace
}  // namespace vaxo::platform::logfile
