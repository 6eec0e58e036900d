/*
 * Exercises the lock file against real processes: this one, its parent and a child that has ended.
 * The fixture gives each test a folder of its own to write in, so the real lock file is not
 * touched. Only the test's own identifier, written without a line end, may count as running; the
 * other contents must be taken as stale.
 */
#include "main/lockfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vaxo::mainentry {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process identifier in the name keeps test programs running at the same time out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("vaxo-lock-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "vaxo.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next check reads it.
  void Write(const std::string& content) { std::ofstream(path_, std::ios::trunc) << content; }

  fs::path dir_;
  std::string path_;
};

TEST_F(LockFileTest, OwnProcessIsFoundOthersAreStale) {
  // Under user-mode emulation /proc names the emulator as the process's executable.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "the process's name is the emulator's";
  ASSERT_TRUE(WriteLockFile(path_));
  long pid = 0;
  EXPECT_TRUE(IsRunning(path_, &pid));  // this process has the executable's own name
  EXPECT_EQ(pid, getpid());
  // Holds under the usual umask of 022; a stricter one, such as 077, would clear the read bits for
  // group and others.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms(0644));

  Write(std::to_string(getpid()) + "\n");  // a line end makes the number unreadable
  EXPECT_FALSE(IsRunning(path_, nullptr));
  Write(std::to_string(getppid()));  // a live process with another name
  EXPECT_FALSE(IsRunning(path_, nullptr));
  Write("abc");
  EXPECT_FALSE(IsRunning(path_, nullptr));

  pid_t child = fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the parent.
  if (child == 0) _exit(0);
  // Waiting also reaps the child; until then it would remain as a zombie with an entry in /proc.
  waitpid(child, nullptr, 0);  // a process that has ended
  Write(std::to_string(child));
  EXPECT_FALSE(IsRunning(path_, nullptr));

  fs::remove(path_);
  EXPECT_FALSE(IsRunning(path_, nullptr));
}

TEST_F(LockFileTest, WriteRefusesToFollowALink) {
  auto target = dir_ / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, path_);
  EXPECT_FALSE(WriteLockFile(path_));
  std::ifstream f(target);
  std::string content;
  f >> content;
  // The open has to fail before it truncates, so the content must survive and not just the file.
  EXPECT_EQ(content, "keep");
}

TEST(LockFilePathTest, UsesTmpdir) {
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv gave.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(LockFilePath(), "/var/tmp/x/vaxo.lock");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(LockFilePath(), "/tmp/vaxo.lock");
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vaxo::mainentry
