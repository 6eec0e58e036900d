/*
 * Drives the shell's commands as a user would and compares what they print, down to the exact text
 * in most cases. The fixture's tests put lambdas into the process-wide slots, run a command line
 * with prepared answers, then check both the output and what reached the slot. Those lambdas hold
 * references to locals of the test, so changing `reply` between runs changes what the slot
 * answers. The last test uses no fixture: it runs the real editor on a pseudo-terminal, with the
 * command on a second thread while the test reads the prompts and types.
 */
#include "start/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "flags/flags.h"
#include "platform/lineedit/lineedit.h"
#include "platform/testing/eventually.h"
#include "start/cli_fixture_test.h"

namespace vaxo::start {
namespace {

using platform::base::Fail;
using platform::base::Ok;
using platform::testing::Eventually;

TEST_F(CLITest, CommandsInTheirOrderAndProfileCommandsOnlyWhenAsked) {
  auto names = [](const platform::lineedit::Shell& s) {
    std::vector<std::string> out;
    for (const auto& c : s.Commands()) out.push_back(c.name);
    return out;
  };
  // The names are compared as a sequence, so moving a command in AddCommands fails this test as
  // surely as dropping one.
  std::vector<std::string> core{"clear",    "exit",           "help", "servers",   "version", "start", "stop",
                                "restart",  "quit",           "defaults", "reset-password", "show", "simulator",
                                "debug",    "delete"};
  std::vector<std::string> with_profiles = core;
  for (const char* n : {"dumpconfig", "previewconfig", "validateconfig", "applyconfig", "profile"}) {
    with_profiles.push_back(n);
  }
  EXPECT_EQ(names(shell_), with_profiles);
  // The fixture's shell has the profile commands, so a second shell built with `false` shows the
  // list without them.
  platform::lineedit::Shell plain(ShellSettings(), &term_);
  AddCommands(plain, false);
  EXPECT_EQ(names(plain), core);

  const char* saved = std::getenv("ENABLE_TR_CLI_COMMANDS");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string keep = saved ? saved : "";
  // Just the exact text "true" turns the commands on; another case, "1", a trailing space or an
  // empty value leaves them off.
  for (auto [value, want] : {std::pair{"true", true}, {"TRUE", false}, {"1", false}, {"true ", false}, {"", false}}) {
    ::setenv("ENABLE_TR_CLI_COMMANDS", value, 1);
    EXPECT_EQ(isTRCLIEnabled(), want) << "[" << value << "]";
  }
  ::unsetenv("ENABLE_TR_CLI_COMMANDS");
  EXPECT_FALSE(isTRCLIEnabled());
  // When the variable was not set at the start, the unsetenv above has already brought that state
  // back.
  if (saved) ::setenv("ENABLE_TR_CLI_COMMANDS", keep.c_str(), 1);
}

TEST_F(CLITest, ResetPassword) {
  std::vector<std::pair<std::string, std::string>> calls;
  Status reply = Ok();
  CLIServices().users.ResetPassword = [&](const std::string& id, const std::string& pw) {
    calls.emplace_back(id, pw);
    return reply;
  };
  // `typed` holds the answers in order, and `reads` is how many times the command must have asked
  // the terminal. The count shows where it gave up: "12345" has 5 characters, is refused after one
  // read, and its second answer stays unused. With no answers left, the first read reports EOF.
  struct Case {
    std::string line;
    std::vector<std::string> typed;
    Status reply;
    std::string want;
    int reads;
  } cases[] = {
      {"reset-password", {}, Ok(), "username must be provided\n", 0},
      // Refused before the confirmation is asked for.
      {"reset-password -u bob", {"12345", "12345"}, Ok(),
       "New password: \nerror: password must be at least 6 characters long\n", 1},
      {"reset-password -u bob", {"abc\tdef"}, Ok(), "New password: \nerror: password must not contain spaces\n", 1},
      {"reset-password -u bob", {"abc def"}, Ok(), "New password: \nerror: password must not contain spaces\n", 1},
      {"reset-password -u bob", {"secret1", "secret2"}, Ok(),
       "New password: \nConfirm new password: \nerror: Password confirmation doesn’t match\n", 2},
      {"reset-password -u bob", {}, Ok(), "New password: error: EOF\n", 1},
      {"reset-password --user=bob", {"secret1\r", "secret1"}, Fail("Invalid user provided"),
       "New password: \nConfirm new password: \nerror: Password reset failed\n", 2},
      {"reset-password -u bob", {"sécret!", "sécret!"}, Ok(),
       "New password: \nConfirm new password: \nPassword successfully reset!\n", 2},
  };
  for (Case& c : cases) {
    reply = c.reply;
    EXPECT_EQ(Run(c.line, c.typed), c.want) << c.line << " " << c.typed.size();
    EXPECT_EQ(term_.reads, c.reads) << c.line;
  }
  using Call = std::pair<std::string, std::string>;
  // The last two cases alone get as far as the slot; the six before them end earlier. "secret1\r"
  // arrives as "secret1", so the carriage return is dropped before the two entries are compared,
  // and the accented password arrives unchanged.
  EXPECT_EQ(calls, (std::vector<Call>{{"bob", "secret1"}, {"bob", "sécret!"}}));

  CLIServices().users.ResetPassword = nullptr;
  EXPECT_EQ(Run("reset-password -u bob", {"secret1", "secret1"}), "error: users not available\n");
  // Zero reads prove that the missing slot is noticed before the user is asked to type a password.
  EXPECT_EQ(term_.reads, 0);
}

TEST_F(CLITest, DeleteUsersConfirmation) {
  int deleted = 0;
  Status reply = Ok();
  CLIServices().users.DeleteAllUser = [&] {
    ++deleted;
    return reply;
  };
  const std::string question = "Are you sure you want to delete all users from the database? (yes/no): ";
  // The accepted answers have a lower-case "y" somewhere, even in the middle as in "oh yes"; "Y"
  // and "YES" delete nothing. A refusal prints nothing after the question.
  struct Case {
    std::vector<std::string> answer;
    bool deletes;
  } cases[] = {{{"yes please"}, true}, {{"y"}, true},  {{"y\r"}, true},  {{"oh yes"}, true},
               {{"Y"}, false},         {{"YES"}, false}, {{""}, false}, {{"no"}, false}};
  for (const Case& c : cases) {
    deleted = 0;
    std::string out = Run("delete users", c.answer);
    EXPECT_EQ(out, question + (c.deletes ? "Deleting users successful\n" : "")) << c.answer[0];
    EXPECT_EQ(deleted, c.deletes ? 1 : 0) << c.answer[0];
  }
  // End of input is an error, unlike an empty line, which counts as a plain refusal.
  EXPECT_EQ(Run("delete users", {}), question + "error: error reading input: EOF\n");
  // The slot's own text is replaced by the command's general message, as with a failed password
  // reset.
  reply = Fail("User deletion failed");
  EXPECT_EQ(Run("delete users", {"yes"}), question + "error: error deleting users\n");
}

TEST_F(CLITest, DebugLevels) {
  std::vector<int> levels;
  int disabled = 0;
  Status reply = Ok();
  CLIServices().debug.EnableDebugging = [&](int level) {
    levels.push_back(level);
    return reply;
  };
  CLIServices().debug.DisableDebugging = [&] {
    ++disabled;
    return reply;
  };
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"debug enable", ""},
      {"debug enable -l 1", ""},
      {"debug enable --level=7", ""},
      {"debug enable -l 0", "error: invalid debug level 0: must be between 1 and 7\n"},
      {"debug enable -l 8", "error: invalid debug level 8: must be between 1 and 7\n"},
      {"debug enable -l -2", "error: invalid debug level -2: must be between 1 and 7\n"},
      {"debug disable", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.want) << c.line;
  // The first 5 comes from the run without a level, so it is the default; 1 and 7 are the ends of
  // the range. The refused 0, 8 and -2 are missing because the check comes before the slot is
  // called.
  EXPECT_EQ(levels, (std::vector<int>{5, 1, 7}));
  EXPECT_EQ(disabled, 1);

  // Here the slot's error text is shown as it stands.
  reply = Fail("enabling debug mode failed");
  EXPECT_EQ(Run("debug enable"), "error: enabling debug mode failed\n");
  reply = Fail("deleting trace log failed");
  EXPECT_EQ(Run("debug disable"), "error: deleting trace log failed\n");
  EXPECT_NE(Run("debug").find("debug <subcommand> <flag>"), std::string::npos);
}

TEST_F(CLITest, ServersTable) {
  // The two booleans decide the STATUS column: true and true print Running, true and false
  // Stopped, false and false Disabled. The health word is not printed, and the web and MCP rows
  // carry fixed service names. Columns are as wide as their longest cell, so INFO has 25 dashes
  // for the MCP address.
  StatusSources().Web = [] { return ServiceStatus{"Web Management UI", true, true, "Healthy", "http://localhost:9123"}; };
  StatusSources().MCP = [] { return ServiceStatus{"MCP Server", true, false, "Critical", "http://localhost:9124/mcp"}; };
  StatusSources().Collectors = [] {
    return std::vector<ServiceStatus>{{"tcp listener", false, false, "Disabled", ":5000"},
                                      {"http api", true, true, "Healthy", ":8100"}};
  };
  std::string out = Run("servers");
  // Discovery's own row (off here) sits between the MCP server and the collectors.
  EXPECT_EQ(out,
            "\n"
            "SERVICE        TYPE            STATUS    INFO\n"
            "-------------  --------------  --------  -------------------------\n"
            "Web Interface  Management      Running   http://localhost:9123\n"
            "MCP Server     Integration     Stopped   http://localhost:9124/mcp\n"
            "mDNS Beacon    Management      Disabled  Disabled\n"
            "tcp listener   Data Collector  Disabled  :5000\n"
            "http api       Data Collector  Running   :8100\n"
            "\n");
}

TEST_F(CLITest, VersionDefaultsAndStoppedServer) {
  EXPECT_EQ(Run("version"), "4.0.1\n");
  // The flags are shared by the whole process. They are copied here and put back straight after
  // the run, before the comparison, so a mismatch cannot leave the test directories in place.
  flags::Values saved = flags::Get();
  flags::Get().DataDir = "/srv/data";
  flags::Get().AppDir = "/srv/app";
  std::string out = Run("defaults");
  flags::Get() = saved;
  EXPECT_EQ(out,
            "#The followings are the default values used by Trellivox VAXO, if “trvaxo.toml” configuration file is "
            "not provided:\n"
            "\t[AppConfig]\n"
            "\t\tdata_dir = '/srv/data' =>  Current working directory of executable\n"
            "\t\tapplication_dir = '/srv/app' =>  Current working directory of executable\n"
            "\t\tdebug = false\n"
            "\t\tdb_file = \"trvaxo.dat\"\n"
            "\t\tmanagement_port = \":9123\" => Listens on all addresses on port 9123\n"
            "\t\tmcp_port = \"9124\" => MCP server port\n"
            "\t[HTTPListener]\n"
            "\t\tAddr = \"\" => Listens on all addresses\n"
            "\t\tPort = \"8100\"\n"
            "\t[Storage]\n"
            "\t\tflush_interval = \"100ms\" => How often buffered data points are flushed to disk\n"
            "\t\tjitter_window = \"5s\" => Accept data with timestamps that are within this time duration from the "
            "current system time. Maximum 1h.\n"
            "\t\tcompression_enabled = true => Enable compression of older data files\n"
            "\t\tcompression_age = \"2h\" => Age at which data files become eligible for compression\n"
            "\t\t\n");

  // Nothing has started the server in this test.
  CLIServices().users.UserIDs = [] { return std::vector<std::string>{"admin"}; };
  // The slot could answer with "admin", so this output shows that the running state is checked
  // first.
  EXPECT_EQ(Run("show users"), "application is not running\n");
  EXPECT_EQ(Run("stop"), "");
  EXPECT_EQ(Run("show"), Run("help show"));
}

// The real editor on a pseudo-terminal: the password prompts do not echo what is typed, and the typed
// password reaches the users' slot.
TEST(CLIPtyTest, ResetPasswordReadsHiddenInput) {
  ::setenv("TERM", "xterm", 1);
  // The master side plays the user's keyboard and screen; the slave side is the terminal the
  // editor works on. O_NOCTTY keeps either from becoming the controlling terminal of the test
  // process. The slave can be opened after grantpt and unlockpt have succeeded.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  // The slots are put back at the end because the lambda below refers to `got`, which dies with
  // this test.
  CLISlots saved = CLIServices();
  // Carries the arguments from the command's thread to this one. A promise takes one value, so a
  // second call of the slot would throw.
  std::promise<std::pair<std::string, std::string>> got;
  CLIServices().users.ResetPassword = [&](const std::string& id, const std::string& pw) {
    got.set_value({id, pw});
    return Ok();
  };
  auto editor = platform::lineedit::Editor::Open({.name = "vaxo", .in_fd = slave, .out_fd = slave});
  ASSERT_TRUE(editor);
  platform::lineedit::Shell shell(ShellSettings(), editor->get());
  AddCommands(shell, false);

  std::string shown;
  // Gathers terminal output until `want` has appeared. Polling for up to 50 ms before the read
  // keeps it from blocking on a silent terminal. `shown` keeps everything from the start, so text
  // that came early is still found, and the final check can search the whole session.
  auto show_until = [&](std::string_view want) {
    return Eventually([&] {
      pollfd p{master, POLLIN, 0};
      if (shown.find(want) == std::string::npos && ::poll(&p, 1, 50) > 0) {
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      }
      return shown.find(want) != std::string::npos;
    });
  };
  // Seeing the prompt does not prove that echo is already off. Typing too soon would let the
  // terminal itself echo the password and fail the check at the end, so the test waits for the
  // ECHO flag to clear.
  auto echo_off = [&] {
    return Eventually([&] {
      termios t;
      return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0;
    });
  };

  // Execute blocks while it waits for input that this thread has yet to write, so it needs its own
  // thread. Without std::launch::async the call could be deferred, and wait_for would then never
  // report ready.
  auto done = std::async(std::launch::async, [&] { shell.Execute("reset-password -u alice"); });
  for (const char* prompt : {"New password: ", "Confirm new password: "}) {
    ASSERT_TRUE(show_until(prompt)) << shown;
    ASSERT_TRUE(echo_off());
    // 8 characters and the newline that ends the entry make 9 bytes.
    ASSERT_EQ(::write(master, "hunter22\n", 9), 9);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Draining the output up to the success message comes first, so the search below covers what was
  // shown during both prompts.
  ASSERT_TRUE(show_until("Password successfully reset!")) << shown;
  EXPECT_EQ(shown.find("hunter22"), std::string::npos) << shown;
  auto [id, pw] = got.get_future().get();
  EXPECT_EQ(id, "alice");
  EXPECT_EQ(pw, "hunter22");

  CLIServices() = saved;
  // The editor works on the slave descriptor, so it is destroyed while that is still open.
  editor->reset();
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace vaxo::start
