/*
 * Tests logging against real files in temporary folders: the exact form of a record, level
 * filtering, a failing first output, and the rotation, compression and ageing of files. Loggers
 * and files live in inner scopes, so they are destroyed before the checks read what they left on
 * disk.
 */
#include "vaxolink/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "vaxolink/logfile.h"
#include "vaxolink/test_support.h"

namespace vaxolink {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order. Sorted, names with a time stamp run from oldest to newest, and
  // "vl-" comes before "vl." because '-' is less than '.'.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogTest, OneJsonObjectALineWithAttributesInOrder) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/vl.log";
  testing::Pipe err;
  {
    Logger log(LogSettings{path, "info", 10, 3, 1, err.writeFd()});
    // Covers each kind of value: a negative number, a duration that becomes 1,500,000,000
    // nanoseconds, and text with a quote, a line feed, a control byte and the invalid byte FF.
    log.Log(Level::Info, "Protocol Transaction",
            {Str("direction", "stdio -> sse"), Int("n", -5), Dur("delay", 1500ms), Str("data", "a\"b\n\x01\xff")});
    log.Log(Level::Debug, "hidden", {});
  }
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  // Standard error got the same line first.
  EXPECT_EQ(err.ReadLine(1s), lines[0]);
  std::smatch m;
  // The time changes with each run, so only its form is matched; group 3 captures what follows the
  // level for an exact comparison.
  ASSERT_TRUE(std::regex_match(
      lines[0], m,
      std::regex(R"re(\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))","level":"INFO",(.*)\})re")))
      << lines[0];
  EXPECT_EQ(m[3].str(),
            R"re("msg":"Protocol Transaction","direction":"stdio -> sse","n":-5,"delay":1500000000,"data":"a\"b\n\u0001\ufffd")re");
  // The folders were made for the file, which only its owner may read.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(LogTest, LevelsAndAFailingStandardError) {
  struct Case {
    std::string option;
    std::vector<std::string> written;
  };
  // The options mix upper and lower case, and "verbose" is no known level, so it must act as info.
  const Case cases[] = {
      {"WARN", {"W", "E"}},
      {"verbose", {"I", "W", "E"}},
      {"Debug", {"D", "I", "W", "E"}},
      {"error", {"E"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
      Logger log(LogSettings{dir.path() + "/l.log", c.option, 10, 3, 1, devnull});
      log.Log(Level::Debug, "D", {});
      log.Log(Level::Info, "I", {});
      log.Log(Level::Warn, "W", {});
      log.Log(Level::Error, "E", {});
    }
    ::close(devnull);
    std::vector<std::string> msgs;
    for (auto& l : ReadLines(dir.path() + "/l.log")) msgs.push_back(nlohmann::json::parse(l)["msg"]);
    EXPECT_EQ(msgs, c.written) << c.option;
  }
  // A line that standard error did not take does not reach the file.
  TempDir dir;
  {
    // Descriptor -1 makes each write fail at once, so Log returns before it reaches the file.
    Logger log(LogSettings{dir.path() + "/l.log", "info", 10, 3, 1, -1});
    log.Log(Level::Error, "E", {});
  }
  EXPECT_TRUE(ReadLines(dir.path() + "/l.log").empty());
}

TEST(LogTest, RotatesCompressesAndKeepsThree) {
  TempDir dir;
  std::string path = dir.path() + "/vl.log";
  // With its line feed a line is 409,601 bytes: two make 819,202, while three would make 1,228,803
  // and pass the limit of 1,048,576.
  const std::string line(400 * 1024, 'x');
  {
    RotatingFile file(path, 1, 3, 0);
    // Two lines fit in 1 MiB; the third rotates. Five rotations in all.
    for (int i = 0; i < 12; ++i) file.Write(line + "\n");
    // One byte more than 1 MiB. Had it been written or caused a rotation, the size check on vl.log
    // below would fail.
    file.Write(std::string(1048577, 'y'));  // larger than the limit: never written
    ASSERT_TRUE(file.WaitMillIdle(20000));
    file.Mill();
  }
  auto names = List(dir.path());
  // Twelve lines fill six files of two; of the five rotated ones three are kept, which with the
  // current file makes four.
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.back(), "vl.log");
  std::regex rotated(R"(vl-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::regex_match(names[i], rotated)) << names[i];
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * static_cast<off_t>(line.size() + 1));
  // A compressed backup holds two whole lines.
  gzFile gz = gzopen((dir.path() + "/" + names[0]).c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string content;
  char buf[65536];
  // gzread gives 0 at the end and a negative number on an error, and both end the loop.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  EXPECT_EQ(content, line + "\n" + line + "\n");
}

TEST(LogTest, OldBackupsAreDeletedByAge) {
  TempDir dir;
  // The stamp in the name is years old, though the file itself is created just now, so the age has
  // to come from the name.
  std::string old = dir.path() + "/vl-2020-01-01T00-00-00.000.log";
  std::ofstream(old) << "old\n";
  std::ofstream(dir.path() + "/vl-notastamp.log") << "other\n";
  {
    // No limit on the number of backups and an age limit of one day, so only age can cause the
    // deletion.
    RotatingFile file(dir.path() + "/vl.log", 1, 0, 1);
    file.Write("first\n");
    ASSERT_TRUE(file.WaitMillIdle(20000));
  }
  // A name whose middle part is not a time stamp does not count as a backup and must survive.
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"vl-notastamp.log", "vl.log"}));
}

}  // namespace
}  // namespace vaxolink
