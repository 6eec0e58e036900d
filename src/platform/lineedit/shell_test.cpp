/*
 * Drives a Shell through a scripted terminal and checks the text it writes. Tests of single lines
 * use Exec, which returns the output of just that line; tests of the loop queue their input in
 * term_.lines and call Run. The fixture adds three commands: one with a text and an integer flag,
 * a group without a handler of its own, and one whose handler returns an error. An empty queue
 * reads as the end of input, which lets Run return.
 */
#include "platform/lineedit/shell.h"

#include <deque>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vaxo::platform::lineedit {
namespace {

// A terminal that replays prepared input and records what the shell writes.
class ScriptTerminal : public Terminal {
 public:
  // Holds results rather than strings, so a script can place interrupts and read errors between
  // typed lines.
  std::deque<Result<ReadResult>> lines;
  std::vector<std::string> prompts;
  std::vector<std::string> history;
  std::string output;
  bool colors = false;

  void Type(std::string line) { lines.push_back(ReadResult{ReadKind::Line, std::move(line)}); }

  Result<ReadResult> ReadLine(const Prompt& prompt) override {
    // Recorded before the queue is checked, so the read that reports the end of input adds a
    // prompt too.
    prompts.push_back(prompt.text);
    if (lines.empty()) return ReadResult{ReadKind::End, {}};
    auto next = lines.front();
    lines.pop_front();
    return next;
  }
  Result<std::string> ReadAnswer() override { return base::Fail("EOF"); }
  Result<std::string> ReadPassword() override { return base::Fail("EOF"); }
  void AddHistory(std::string_view line) override { history.emplace_back(line); }
  void Write(std::string_view text) override { output += text; }
  bool Colors() const override { return colors; }
  bool OutputIsTerminal() const override { return false; }
};

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : shell_({.name = "t", .prompt = {"t » ", "33;1"}, .continuation = {"... ", "33;1"}}, &term_) {
    shell_.AddCommand({.name = "greet",
                       .help = "says hello",
                       .flags = {{'n', "name", FlagKind::Text, "world", "who"},
                                 {'l', "level", FlagKind::Int, "5", "how loud"}},
                       .run = [](Context& c) {
                         c.shell.Print(fmt::format("hello {} {}\n", c.flags.Text("name"), c.flags.Int("level")));
                         return base::Ok();
                       }});
    shell_.AddCommand({.name = "grp",
                       .help = "a group",
                       .usage = "grp <subcommand>",
                       .subcommands = {{.name = "sub",
                                        .help = "the sub",
                                        .run = [](Context& c) {
                                          c.shell.Print("sub ran\n");
                                          return base::Ok();
                                        }}}});
    shell_.AddCommand({.name = "fail", .help = "fails", .run = [](Context&) { return base::Status(base::Fail("boom")); }});
  }

  std::string Exec(std::string_view line) {
    term_.output.clear();
    shell_.Execute(line);
    return term_.output;
  }

  // Must stay before shell_, which holds a pointer to it: members are built in this order and
  // destroyed in reverse.
  ScriptTerminal term_;
  Shell shell_;
};

TEST_F(ShellTest, ParsesCommandsAndFlags) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"greet", "hello world 5\n"},
      {"  greet  ", "hello world 5\n"},
      {"greet -n bob", "hello bob 5\n"},
      {"greet -n=bob", "hello bob 5\n"},
      {"greet --name bob -l 2", "hello bob 2\n"},
      {"greet --name=bob --level=-3", "hello bob -3\n"},
      {"greet -l -3", "hello world -3\n"},
      {"greet -n 'a b'", "hello a b 5\n"},
      {"greet -n \"say \\\"hi\\\"\"", "hello say \"hi\" 5\n"},
      {"greet -n a\\ b", "hello a b 5\n"},
      {"greet -n ''", "hello  5\n"},
      {"grp sub", "sub ran\n"},
      {"", ""},
      {"fail", "error: boom\n"},
      {"bogus", "error: unknown command, try 'help'\n"},
      {"greet extra", "error: invalid usage of command 'greet' (unconsumed input 'extra'), try 'help'\n"},
      {"greet -n bob x y", "error: invalid usage of command 'greet' (unconsumed input 'x y'), try 'help'\n"},
      {"greet -- -n", "error: invalid usage of command 'greet' (unconsumed input '-n'), try 'help'\n"},
      {"grp bogus", "error: invalid usage of command 'grp' (unconsumed input 'bogus'), try 'help'\n"},
      {"grp sub now", "error: invalid usage of command 'grp sub' (unconsumed input 'now'), try 'help'\n"},
      {"greet -x", "error: invalid flag: -x\n"},
      {"greet --nam=x", "error: invalid flag: --nam=x\n"},
      {"greet -n", "error: missing value for flag: -n\n"},
      {"greet -l loud", "error: invalid integer value 'loud' for flag: -l\n"},
      {"greet -l 99999999999999999999", "error: invalid integer value '99999999999999999999' for flag: -l\n"},
      {"greet -n 'open", "error: unterminated quote\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exec(c.line), c.want) << c.line;
}

TEST_F(ShellTest, HelpInsteadOfRunning) {
  // A group without a subcommand, any command given -h/--help, and "help <command...>" show help.
  for (const char* line : {"grp", "grp -h", "help grp"}) {
    std::string out = Exec(line);
    EXPECT_NE(out.find("a group"), std::string::npos) << line;
    // The group has its own usage text, which is shown as it stands after two blanks.
    EXPECT_NE(out.find("  grp <subcommand>"), std::string::npos) << line;
    EXPECT_NE(out.find("  sub  the sub"), std::string::npos) << line;
  }
  for (const char* line : {"grp sub --help", "help grp sub"}) {
    std::string out = Exec(line);
    EXPECT_EQ(out.find("sub ran"), std::string::npos) << line;
    EXPECT_NE(out.find("the sub"), std::string::npos) << line;
    // This command has no usage text, so the line is built from the whole path, not just from
    // "sub".
    EXPECT_NE(out.find("  grp sub [flags]"), std::string::npos) << line;
  }
  std::string greet = Exec("greet -h");
  // Searches for "hello world" because the help itself contains "says hello".
  EXPECT_EQ(greet.find("hello world"), std::string::npos);
  // The left column is as wide as "-n, --name string", 17 characters. "-l, --level int" has 15, so
  // four blanks follow it; "-h, --help" has 10, so nine follow.
  EXPECT_NE(greet.find("  -n, --name string  who (default: \"world\")\n"), std::string::npos) << greet;
  EXPECT_NE(greet.find("  -l, --level int    how loud (default: 5)\n"), std::string::npos) << greet;
  EXPECT_NE(greet.find("  -h, --help         display help\n"), std::string::npos) << greet;

  std::string list = Exec("help");
  // The longest names have five characters, so "help" is followed by three blanks and "grp" by
  // four.
  for (const char* row : {"  clear  clear the screen\n", "  help   use 'help [command]' for command help\n",
                          "  greet  says hello\n", "  grp    a group\n"}) {
    EXPECT_NE(list.find(row), std::string::npos) << row << list;
  }
  EXPECT_EQ(Exec("help nope"), "error: unknown command, try 'help'\n");
}

TEST_F(ShellTest, ErrorLabelIsColouredOnlyWhenWanted) {
  term_.colors = true;
  // The label is painted together with its trailing blank; the message comes after the reset.
  EXPECT_EQ(Exec("fail"), "\033[31;1merror: \033[0mboom\n");
}

TEST_F(ShellTest, RunLoopContinuationInterruptsAndEnd) {
  std::vector<int> interrupts;
  shell_.SetInterruptHandler([&](Shell&, int count) { interrupts.push_back(count); });
  // The joined text gets no blank of its own: the one typed before the backslash separates "greet"
  // from "-n bob".
  term_.Type("greet \\");
  term_.Type("-n bob");
  term_.lines.push_back(ReadResult{ReadKind::Interrupt, {}});
  term_.lines.push_back(ReadResult{ReadKind::Interrupt, {}});
  term_.Type("greet -n a\\\\");  // an escaped backslash does not continue the line
  term_.lines.push_back(ReadResult{ReadKind::Interrupt, {}});
  term_.Type("fail");

  ASSERT_TRUE(shell_.Run());
  // The two typed backslashes print as one, while the history below keeps the line as typed. The
  // failing command is an ordinary line to the loop, and Run still succeeds.
  EXPECT_EQ(term_.output, "hello bob 5\nhello a\\ 5\nerror: boom\n");
  // The two interrupts in a row count 1 and 2; the line typed after them resets the count, so the
  // third is 1 again.
  EXPECT_EQ(interrupts, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(term_.history, (std::vector<std::string>{"greet -n bob", "greet -n a\\\\", "fail"}));
  EXPECT_EQ(term_.prompts[1], "... ");
  EXPECT_EQ(term_.prompts[0], "t » ");
}

TEST_F(ShellTest, ExitIsBuiltInUnlessRemovedBeforeRun) {
  term_.Type("exit");
  term_.Type("greet");
  ASSERT_TRUE(shell_.Run());
  EXPECT_EQ(term_.output, "");
  EXPECT_EQ(term_.lines.size(), 1u) << "exit ended the loop before greet";

  // Drops the unread "greet", so the second run sees only its own script.
  term_.lines.clear();
  shell_.SetBeforeRun([](Shell& s) {
    EXPECT_TRUE(s.RemoveCommand("exit"));
    return base::Ok();
  });
  term_.Type("exit");
  term_.Type("greet");
  // The same shell runs again although "exit" ended the first run. With the command removed,
  // "exit" is just an unknown name and the loop goes on to "greet".
  ASSERT_TRUE(shell_.Run());
  EXPECT_EQ(term_.output, "error: unknown command, try 'help'\nhello world 5\n");
}

TEST_F(ShellTest, TerminalFailureEndsRunButLongLinesDoNot) {
  term_.lines.push_back(std::unexpected(kLineTooLong));
  term_.Type("greet");
  // This error ends Run with the last "greet" still queued, so the greeting appears only once in
  // the output.
  term_.lines.push_back(std::unexpected(base::Error("read: Input/output error")));
  term_.Type("greet");
  auto st = shell_.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read: Input/output error");
  EXPECT_EQ(term_.output, fmt::format("error: {}\nhello world 5\n", kLineTooLong.Text()));
}

}  // namespace
}  // namespace vaxo::platform::lineedit
