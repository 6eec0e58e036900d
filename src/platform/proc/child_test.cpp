#include "platform/proc/child.h"

#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"

namespace vaxo::platform::proc {
namespace {

// The tests drive /bin/sh as the child program: it is the program under test's input, not how it starts
// programs (always from an argument vector).
SpawnOptions Sh(const std::string& script, std::string stdin_data = "") {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdin_data = std::move(stdin_data);
  return o;
}

// Whether `pid` has ended (gone, or a zombie nobody reaps yet).
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

using testing::Eventually;

TEST(Child, LinesStdinStderrAndExit) {
  auto c = Child::Spawn(Sh("cat; printf 'a\\r\\nb'; echo oops >&2; exit 3", "in 1\nin 2\n"));
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::string> lines;
  ExitStatus st = (*c)->Communicate({}, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"in 1", "in 2", "a", "b"}));
  EXPECT_EQ((*c)->Stderr(), "oops\n");
  EXPECT_FALSE(st.Success());
  EXPECT_EQ(st.Text(), "exit status 3");
  EXPECT_FALSE((*c)->Running());
  EXPECT_TRUE((*c)->Reaped());
}

TEST(Child, WorkingFolderArgumentsAndEnvironment) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "pwd; echo \"[$1][$2]\"; echo \"$CONFIG\"", "sh", "a", ""};
  o.dir = "/tmp";
  o.env = {"CONFIG={\"k\":1}"};
  auto c = Child::Spawn(o);
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  EXPECT_TRUE((*c)->Communicate({}, [&](std::string_view l) { lines.emplace_back(l); }).Success());
  EXPECT_EQ(lines, (std::vector<std::string>{"/tmp", "[a][]", "{\"k\":1}"}));
}

TEST(Child, StartFailuresNameTheProgram) {
  // User-mode emulation runs every exec through the emulator, which reports the missing file itself.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "exec failures are the emulator's under emulation";
  SpawnOptions o;
  o.program = "./no-such-program";
  o.argv = {"./no-such-program"};
  o.dir = "/tmp";
  auto c = Child::Spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "exec ./no-such-program: No such file or directory");
}

// After a line over the limit nothing more is handed on, but the child is never left blocked on a
// full pipe: it writes a megabyte more and exits normally.
TEST(Child, OverlongLineDrainsTheRest) {
  auto c = Child::Spawn(Sh("echo first; head -c 70000 /dev/zero | tr '\\0' x; echo; "
                           "head -c 1000000 /dev/zero | tr '\\0' y; echo; echo last; "
                           "head -c 200000 /dev/zero >&2"));
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  ExitStatus st = (*c)->Communicate({}, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(st.Success()) << st.Text();
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  EXPECT_TRUE((*c)->OverlongLine());
  EXPECT_EQ((*c)->Stderr().size(), 64u * 1024u);  // the last 64 KiB are kept
}

TEST(Child, LineAtTheLimitPasses) {
  auto c = Child::Spawn(Sh("head -c 65536 /dev/zero | tr '\\0' x; printf '\\r\\n'"));
  ASSERT_TRUE(c);
  size_t got = 0;
  (*c)->Communicate({}, [&](std::string_view l) { got = l.size(); });
  EXPECT_EQ(got, 65536u);
  EXPECT_FALSE((*c)->OverlongLine());
}

// The whole group goes: the program a script left in the background is killed with it, and the run
// returns although that program had inherited the output pipe.
TEST(Child, KillGroupReachesWhatTheChildStarted) {
  auto c = Child::Spawn(Sh("(sleep 3132; true) & echo $!; sleep 60"));
  ASSERT_TRUE(c);
  int grandchild = 0;
  Child* child = c->get();
  ExitStatus st = child->Communicate({}, [&](std::string_view l) {
    grandchild = std::stoi(std::string(l));
    EXPECT_TRUE(child->Running());
    EXPECT_TRUE(child->KillGroup(SIGKILL));
  });
  EXPECT_EQ(st.Text(), "signal: killed");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
  EXPECT_TRUE(child->KillGroup(SIGKILL)) << "signalling a reaped child is a no-op";
}

// A child that exits while a program it left behind still holds the pipe: the buffered lines are
// handled and the run does not wait for that program.
TEST(Child, ReturnsWhenTheChildEndsDespiteAnOpenPipe) {
  auto c = Child::Spawn(Sh("(sleep 30) & echo one; echo two"));
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*c)->Communicate({}, [&](std::string_view l) { lines.emplace_back(l); }).Success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(Child, DescriptorsDoNotLeak) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec on purpose
  auto c = Child::Spawn(Sh("ls /proc/self/fd | wc -l"));
  ASSERT_TRUE(c);
  std::string count;
  (*c)->Communicate({}, [&](std::string_view l) { count = std::string(l); });
  ::close(fds[0]);
  ::close(fds[1]);
  // 0, 1, 2 and the folder that ls reads.
  EXPECT_EQ(std::stoi(count), 4);
}

}  // namespace
}  // namespace vaxo::platform::proc
