/*
 * Checks one plug-in command from its text form to its process. The first tests feed the pure
 * steps with tables: splitting the command line, building an environment entry, writing and
 * reading the settings. The CommandRun tests then write small shell scripts into the plugins
 * folder, run them through ExecuteCommand and look at what comes back. In a normal run the printed
 * metrics reach the fixture's publisher, where Next takes them in order as "id/name=value". In
 * validate mode, raw lines and errors arrive on two queues that Validate must drain while the run
 * is going.
 */
#include <cstdlib>
#include <fstream>

#include "datacollectors/custom/test_support.h"

namespace vaxo::datacollectors::custom {
namespace {

using platform::base::Duration;
namespace fs = std::filesystem;

using testing::PluginTest;
using testing::Eventually;

// There is no quoting, so a path with a space in it falls apart: "/p/my tool x" runs "/p/my" with
// the arguments "tool" and "x". Outer white space is trimmed first and so yields no empty
// arguments.
TEST(CommandLine, SplitsAtSingleSpaces) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"/p/probe a  b", {"/p/probe", "a", "", "b"}},
      {"  /p/probe a ", {"/p/probe", "a"}},
      {"/p/probe ", {"/p/probe"}},
      {"/p/my tool x", {"/p/my", "tool", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

// A "number" must come as JSON text, so a bare 42 is left out. It is written back as an integer:
// "007" gives 7, while 2147483648, one above the signed 32-bit maximum, gives nothing. "JSON"
// values are written compactly, and a JSON string keeps its quotes.
TEST(CommandEnv, TypedEntries) {
  struct Case {
    const char* type;
    const char* value;
    const char* want;  // "-" when left out
  } cases[] = {
      {"number", R"("42")", "N=42"},
      {"number", R"("007")", "N=7"},
      {"number", "42", "-"},
      {"number", R"("2147483648")", "-"},
      {"number", R"("1.5")", "-"},
      {"bool", "true", "N=true"},
      {"bool", R"("yes")", "-"},
      {"JSON", R"({ "a" : 1 })", R"(N={"a":1})"},
      {"JSON", R"("x")", R"(N="x")"},
      {"string", R"("a b")", "N=a b"},
      {"string", "1", "-"},
      {"text", R"("x")", "-"},
  };
  for (const auto& c : cases) {
    auto v = EnvValue({"N", c.type, c.value});
    // The "-" cannot hide a real result, as an entry that is kept starts with "N=".
    EXPECT_EQ(v.value_or("-"), c.want) << c.type << " " << c.value;
  }
}

TEST(CommandJSON, RawFieldsNeverGivenAreNullAndComeBackAsTheTextNull) {
  auto c = NewCommand({WithExecutable("tools/probe"), WithExecOptions("a"), WithTimeout(5)});
  auto text = c->JSON();
  ASSERT_TRUE(text);
  // The id is fresh for each command, so it is spliced into the expected text.
  EXPECT_EQ(*text, R"({"name":"","id":")" + c->ID() +
                       R"(","isDaemon":false,"isEnabled":false,"executable":"tools/probe","options":"a","timeout":5,)"
                       R"("schedulerType":0,"at":"","duration":0,"unit":0,"settings":null,"env":null,)"
                       R"("pluginConfig":null,"status":"","message":""})");
  auto back = NewCommand();
  ASSERT_TRUE(back->Decode(*text));
  // The round trip is not exact: a config never given starts as "", is written as null and is read
  // back as the four letters "null". Code that tests for a missing config has to expect both.
  EXPECT_EQ(back->Config().PluginConfig, "null");
  EXPECT_EQ(back->ID(), c->ID());
  EXPECT_FALSE(back->Decode("{nope"));
}

class CommandRun : public PluginTest {
 protected:
  // The lines a validate-mode run hands over, and its errors, until it returns.
  struct Seen {
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    platform::base::Status result;
  };
  // The run needs a thread of its own because the queues are unbuffered: a hand-off waits for a
  // taker, so running and draining on one thread would block at the first line.
  Seen Validate(const CommandPtr& c) {
    Seen seen;
    std::atomic<bool> done{false};
    std::thread run([&] {
      seen.result = c->ExecuteCommand(true);
      done = true;
    });
    while (!done) {
      std::optional<std::string> line;
      std::optional<platform::base::Error> err;
      // The 20 ms limit brings the loop back to `done` when the plug-in prints nothing more.
      auto s = platform::chan::SelectWithin({.timeout = Duration::Milliseconds(20)},
                                            platform::chan::Recv(c->OutBufCh(), &line),
                                            platform::chan::Recv(c->ErrCh(), &err));
      if (s.index == 0 && line) seen.lines.push_back(*line);
      if (s.index == 1 && err) seen.errors.push_back(err->Text());
    }
    // The join comes before `seen` is returned, since the thread writes `result` into it by
    // reference.
    run.join();
    return seen;
  }
};

TEST_F(CommandRun, RunsInItsFolderWithArgumentsConfigAndStdin) {
  Script("tools/probe", R"(echo "metric:n=cwd,vs=$(basename "$PWD"),id=d1,u=x"
echo "metric:n=args,vs=[$0][$1][$2][$3],id=d1,u=x"
echo "metric:n=config,vs=[$CONFIG],id=d1,u=x"
echo "metric:n=n,vs=$N,id=d1,u=x"
echo "metric:n=stdin,vs=$(cat),id=d1,u=x")");
  auto c = NewCommand({WithExecutable("tools/probe"), WithExecOptions("a  b"), WithOutCh(publisher_)});
  CommandConfig cfg = c->Config();
  // The entry named CONFIG wins over the CONFIG that the command sets from its plug-in config,
  // which would be empty here.
  cfg.Environment = std::vector<EnvEntry>{{"N", "number", R"("007")"}, {"CONFIG", "string", R"("over")"}};
  c->SetConfig(cfg);
  // The script's cat reads to the end of its input, so the run can finish only if standard input
  // is closed after these bytes.
  c->SetInBuf("from stdin");
  EXPECT_TRUE(c->ExecuteCommand(false));
  EXPECT_EQ(Next(), "d1/cwd=tools");
  EXPECT_EQ(Next(), "d1/args=[./probe][a][][b]");
  EXPECT_EQ(Next(), "d1/config=[over]");
  EXPECT_EQ(Next(), "d1/n=7");
  EXPECT_EQ(Next(), "d1/stdin=from stdin");
  EXPECT_FALSE(c->State.load());
}

TEST_F(CommandRun, ConfigIsEmptyWithoutPluginConfig) {
  // `${CONFIG-unset}` prints "unset" only when the variable does not exist, so "[]" shows that it
  // is set but empty.
  Script("probe", R"(echo "metric:n=config,vs=[${CONFIG-unset}],id=d1,u=x")");
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  EXPECT_TRUE(c->ExecuteCommand(false));
  EXPECT_EQ(Next(), "d1/config=[]");
}

// Both lines of a plug-in that exits at once are handled before the run returns.
TEST_F(CommandRun, LinesPrintedJustBeforeExitAreHandled) {
  Script("probe", "echo metric:n=a,vd=1,id=d1,u=x; echo metric:n=b,vd=2,id=d1,u=x");
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  EXPECT_TRUE(c->ExecuteCommand(false));
  // The length is read at once, without Next's waiting, so a line handled after the return would
  // be missed here.
  EXPECT_EQ(queue_->Len(), 2u);
  EXPECT_EQ(Next(), "d1/a=1");
  EXPECT_EQ(Next(), "d1/b=2");
}

TEST_F(CommandRun, ExitErrorCarriesStandardError) {
  Script("probe", "echo 'bad input' >&2; exit 2");
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  EXPECT_TRUE(c->ExecuteCommand(false)) << "the collector's run returns no error";
  // The same failing command now runs in validate mode, where the exit error is handed over. The
  // trailing newline is the one echo wrote to standard error.
  Seen seen = Validate(c);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0], "exit status 2: bad input\n");
  EXPECT_TRUE(seen.errors[0].ends_with(": bad input\n"));

  // A daemon's own failure is its run's error; its success is none.
  CommandConfig cfg = c->Config();
  cfg.IsDaemon = true;
  c->SetConfig(cfg);
  auto st = c->ExecuteCommand(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 2: bad input\n");
  Script("probe", "exit 0");
  EXPECT_TRUE(c->ExecuteCommand(false));
}

TEST_F(CommandRun, StartFailuresNameNoServerPath) {
  // Under user-mode emulation the emulator runs every exec and reports a missing program its own way.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "exec failures are the emulator's under emulation";
  // Mode 0644 has no execute bit, so this file exists but cannot be started.
  Write("notes.txt", "x", 0644);
  ::symlink("/bin/true", (plugins_ + "/out").c_str());
  fs::create_directories(dir_ + "/outside");
  ::symlink((dir_ + "/outside").c_str(), (plugins_ + "/dirlink").c_str());
  Write("../outside/tool", "#!/bin/sh\necho metric:n=x,vd=1,id=d,u=x\n");
  struct Case {
    const char* executable;
    const char* options;
  } cases[] = {
      {"missing", ""},
      {"notes.txt", ""},
      {"../../../bin/true", ""},
      {"out", ""},            // a link that leads out of the folder
      {"dirlink/tool", ""},   // a folder link that leads out
      {".. x", ""},           // the space makes the path run "plugins/.."
  };
  for (const auto& tc : cases) {
    auto c = NewCommand({WithExecutable(tc.executable), WithExecOptions(tc.options), WithOutCh(publisher_)});
    Seen seen = Validate(c);
    ASSERT_FALSE(seen.result) << tc.executable;
    ASSERT_EQ(seen.errors.size(), 1u) << tc.executable;
    // A start failure is reported twice, as the run's result and on the error queue, with the same
    // text.
    EXPECT_EQ(seen.errors[0], seen.result.error().Text());
    EXPECT_EQ(seen.errors[0].find(dir_), std::string::npos) << seen.errors[0];
    EXPECT_FALSE(c->State.load());
  }
  EXPECT_EQ(Next(Duration::Milliseconds(100)), "none");
}

TEST_F(CommandRun, TimeLimitKillsTheWholeGroup) {
  // `$!` is the background subshell's process number, which the test reads from the first line.
  // The `true` after sleep keeps that subshell alive as a parent, so the group holds processes
  // below the plug-in itself.
  Script("probe", "(sleep 3132; true) &\necho $!\nsleep 60");
  auto c = NewCommand({WithExecutable("probe"), WithTimeout(1), WithOutCh(publisher_)});
  Seen seen = Validate(c);
  EXPECT_TRUE(seen.result) << "a time-out is no error of the run";
  ASSERT_FALSE(seen.lines.empty());
  const int grandchild = std::stoi(seen.lines[0]);
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_TRUE(seen.errors[0].starts_with("Error in executing command ")) << seen.errors[0];
  EXPECT_TRUE(seen.errors[0].ends_with(", timeout"));
  EXPECT_FALSE(c->State.load());
  EXPECT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s;
    // The process counts as dead when its stat file is gone or shows state Z, a zombie that nobody
    // has reaped yet.
    return !std::getline(stat, s) || s.find(") Z") != std::string::npos;
  }));
}

TEST_F(CommandRun, ASecondRunKillsTheFirst) {
  Script("probe", "echo metric:n=started,vd=1,id=d1,u=x\nsleep 60");
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    EXPECT_TRUE(c->ExecuteCommand(false));
    first_done = true;
  });
  // Waiting for this reading makes sure the first process is up before the second run starts;
  // otherwise there might be nothing to kill.
  EXPECT_EQ(Next(), "d1/started=1");
  EXPECT_TRUE(c->IsRunning());
  Script("probe", "echo metric:n=second,vd=2,id=d1,u=x");
  EXPECT_TRUE(c->ExecuteCommand(false));
  EXPECT_TRUE(Eventually([&] { return first_done.load(); }));
  first.join();
  EXPECT_EQ(Next(), "d1/second=2");
  EXPECT_FALSE(c->State.load());
}

TEST_F(CommandRun, OverlongLineEndsTheHandling) {
  // The middle line is 70000 x's, longer than a line may be. The reading before it is published
  // and the one after it is lost, yet the run still counts as a success.
  Script("probe", "echo metric:n=a,vd=1,id=d1,u=x\nhead -c 70000 /dev/zero | tr '\\0' x\necho\n"
                  "echo metric:n=b,vd=2,id=d1,u=x");
  auto c = NewCommand({WithExecutable("probe"), WithOutCh(publisher_)});
  EXPECT_TRUE(c->ExecuteCommand(false));
  EXPECT_EQ(Next(), "d1/a=1");
  EXPECT_EQ(Next(Duration::Milliseconds(50)), "none");
}

TEST_F(CommandRun, KillAndIsRunning) {
  auto c = NewCommand({WithExecutable("probe")});
  EXPECT_FALSE(c->IsRunning());
  EXPECT_TRUE(c->Kill()) << "nothing to kill is no error";
  Script("probe", "sleep 60");
  std::thread run([&] { EXPECT_TRUE(c->ExecuteCommand(false)); });
  EXPECT_TRUE(Eventually([&] { return c->IsRunning(); }));
  EXPECT_TRUE(c->Kill());
  // State is checked before the join, so it must already be false when Kill returns, not just once
  // the run has ended.
  EXPECT_FALSE(c->State.load());
  run.join();
  EXPECT_FALSE(c->IsRunning());
}

TEST_F(CommandRun, MonitorDaemonTriesThreeTimes) {
  // A daemon counts as started when it still runs after the pause: the script that fails at once must
  // have ended by then, which under load took longer than the fixture's 300 ms (the monitor took it for
  // running). The pause of a real start, 2 s, leaves it the time.
  Command::SetPauses(Duration::Milliseconds(50), Duration::Seconds(2));
  // Each start appends one line to the file, so its line count is the number of attempts.
  Script("probe", "echo run >> " + dir_ + "/runs; exit 1");
  auto c = NewCommand({WithExecutable("probe")});
  EXPECT_FALSE(c->MonitorDaemon());
  // The restarts run on tasks of their own, so the file is counted only after those have ended.
  ASSERT_TRUE(WaitIdle(Duration::Seconds(10)));
  std::ifstream runs(dir_ + "/runs");
  int n = 0;
  for (std::string l; std::getline(runs, l);) ++n;
  EXPECT_EQ(n, 3);

  Script("probe", "sleep 60");
  EXPECT_TRUE(c->MonitorDaemon());
  EXPECT_TRUE(c->MonitorDaemon()) << "a running daemon is left alone";
  // Without this kill the restart's task would stay with the sleeping script for up to a minute
  // after the test.
  EXPECT_TRUE(c->Kill());
}

}  // namespace
}  // namespace vaxo::datacollectors::custom
