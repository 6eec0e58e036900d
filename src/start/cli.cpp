// The shell itself and its core commands: status, version, start and stop, defaults, users, debugging.
#include "start/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "flags/flags.h"
#include "platform/lineedit/lineedit.h"
#include "rlog/tracelog/tracelog.h"
#include "start/cli_internal.h"
#include "start/cli_services.h"
#include "start/start.h"
#include "start/system_status.h"
#include "users/users.h"
#include "utils/fatal.h"
#include "utils/statustable/statustable.h"
#include "version/version.h"

namespace vaxo::start {

namespace lineedit = platform::lineedit;
using platform::base::Fail;
using platform::base::Ok;

// The slots live in one function-local static, so they are built on the first call and every later
// call hands back the same object by reference. Only the debug slots and Exit are filled here. The
// commands below test the users and debug slots before calling them and answer with NotAvailable
// when one is empty; Exit is called without a test.
CLISlots& CLIServices() {
  static CLISlots slots = [] {
    CLISlots s;
    s.debug.EnableDebugging = rlog::tracelog::EnableDebugging;
    s.debug.DisableDebugging = rlog::tracelog::DisableDebugging;
    // Callers count on this call not returning: StartCLI goes on to use its editor right after the
    // failure branch, and StartOrExit's callers report success. Buffered output is flushed and the
    // terminal restored before the exit is requested, since this thread does nothing useful
    // afterwards.
    s.Exit = [](int status) {
      std::fflush(nullptr);
      lineedit::RestoreTerminal();
      utils::RequestExit(status);
      // pause() returns whenever a signal handler has run, so a single call would let the thread
      // carry on; the loop puts it back to sleep.
      for (;;) ::pause();  // the program ends without this thread, which touches nothing any more
    };
    return s;
  }();
  return slots;
}

namespace cli {

// Gives commands an ordinary error to return for an empty slot: NotAvailable("users") reads "users
// not available".
Status NotAvailable(std::string_view what) { return Fail(fmt::format("{} not available", what)); }

// Strips every trailing CR and LF, so "y\r\n" becomes "y" and can be compared exactly. Blanks
// stay, and an empty line is a valid, empty answer rather than an error.
Result<std::string> ReadAnswer(Context& c) {
  auto line = c.shell.terminal().ReadAnswer();
  if (!line) return Fail(fmt::format("error reading input: {}", line.error().Text()));
  std::string answer = std::move(*line);
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.pop_back();
  return answer;
}

namespace {

// servers: the status table of the services and the collectors, in the order they are reported.
Status systemServers(Context& c) {
  SystemStatus status = GetSystemStatus();
  // Enabled is tested first, so a disabled service shows "Disabled" whatever its Running flag
  // says.
  auto statusText = [](const ServiceStatus& s) {
    if (!s.Enabled) return "Disabled";
    return s.Running ? "Running" : "Stopped";
  };
  auto table = utils::statustable::New({"Service", "Type", "Status", "Info"});
  for (const ServiceStatus& s : status.services) {
    // Only the displayed name changes; the type tests below still compare s.Name. A service
    // matching none of them gets an empty Type cell.
    std::string name = s.Name == "Web Management UI" ? "Web Interface" : s.Name;
    std::string type;
    if (s.Name == "Web Management UI" || s.Name == "mDNS Beacon") type = "Management";
    if (s.Name == "MCP Server") type = "Integration";
    table.Row({name, type, statusText(s), s.Info});
  }
  for (const ServiceStatus& s : status.collectors) table.Row({s.Name, "Data Collector", statusText(s), s.Info});
  // The table is rendered into a string first, so it reaches the shell in one Print together with
  // its blank lines.
  std::ostringstream out;
  out << "\n";
  table.Print(out);
  out << "\n";
  c.shell.Print(out.str());
  return Ok();
}

Status currentVersion(Context& c) {
  c.shell.Print(fmt::format("{}\n", version::kVersion));
  return Ok();
}

// A fatal start error ends the program with status 1, as at start-up: the start sequence has taken down
// what it had started.
void StartOrExit() {
  // Returns only after a successful start, which is why startApp and restartApp can return Ok
  // without looking at a result.
  if (!Start()) CLIServices().Exit(1);
}

// The sequences run in the shell's thread, so the prompt returns when they are done.
Status startApp(Context&) {
  // Starting a running server is a successful no-op, as is stopping a stopped one in stopApp.
  if (!Running()) StartOrExit();
  return Ok();
}

Status stopApp(Context&) {
  if (Running()) Stop();
  return Ok();
}

Status restartApp(Context&) {
  // On a stopped server this is a plain start; on a running one, Stop has to finish before Start
  // begins.
  if (Running()) Stop();
  StartOrExit();
  return Ok();
}

Status quitApp(Context&) {
  // The services are taken down before the exit request, because the Exit slot itself stops
  // nothing.
  if (Running()) Stop();
  CLIServices().Exit(0);
  return Ok();
}

// The two directories are read from the flags at each call; the other values are fixed text, so a
// default changed elsewhere has to be changed here as well.
Status defaults(Context& c) {
  const flags::Values& v = flags::Get();
  std::string out =
      "#The followings are the default values used by Trellivox VAXO, if “trvaxo.toml” configuration file is "
      "not provided:\n";
  out += "\t[AppConfig]\n";
  out += fmt::format("\t\tdata_dir = '{}' =>  Current working directory of executable\n", v.DataDir);
  out += fmt::format("\t\tapplication_dir = '{}' =>  Current working directory of executable\n", v.AppDir);
  out += "\t\tdebug = false\n";
  out += "\t\tdb_file = \"trvaxo.dat\"\n";
  out += "\t\tmanagement_port = \":9123\" => Listens on all addresses on port 9123\n";
  out += "\t\tmcp_port = \"9124\" => MCP server port\n";
  out += "\t[HTTPListener]\n";
  out += "\t\tAddr = \"\" => Listens on all addresses\n";
  out += "\t\tPort = \"8100\"\n";
  out += "\t[Storage]\n";
  out += "\t\tflush_interval = \"100ms\" => How often buffered data points are flushed to disk\n";
  out += "\t\tjitter_window = \"5s\" => Accept data with timestamps that are within this time duration from the "
         "current system time. Maximum 1h.\n";
  out += "\t\tcompression_enabled = true => Enable compression of older data files\n";
  out += "\t\tcompression_age = \"2h\" => Age at which data files become eligible for compression\n";
  out += "\t\t\n";
  c.shell.Print(out);
  return Ok();
}

// Removes at most one trailing CR and nothing else, since other characters may belong to the
// password. An empty entry is passed on for the caller to judge.
Result<std::string> readPassword(Context& c) {
  auto pw = c.shell.terminal().ReadPassword();
  if (!pw) return std::unexpected(pw.error());
  if (!pw->empty() && pw->back() == '\r') pw->pop_back();
  return pw;
}

// A missing user name prints a hint and still counts as success. The slot is tested before the
// first prompt, so nobody types a password that can't be stored, and both rules on the new
// password are applied before the confirmation is asked for.
Status resetPassword(Context& c) {
  std::string user = c.flags.Text("user");
  if (user.empty()) {
    c.shell.Print("username must be provided\n");
    return Ok();
  }
  const UserSlots& users = CLIServices().users;
  if (!users.ResetPassword) return NotAvailable("users");
  c.shell.Print("New password: ");
  auto pw = readPassword(c);
  if (!pw) return std::unexpected(pw.error());
  c.shell.Print("\n");
  if (auto rule = users::CheckNewPassword(*pw); !rule) return std::unexpected(rule.error());
  // A space or tab at any position is refused, not just at the ends.
  if (pw->find_first_of(" \t") != std::string::npos) return Fail(users::ErrPasswordBlanks);
  c.shell.Print("Confirm new password: ");
  auto confirm = readPassword(c);
  if (!confirm) return std::unexpected(confirm.error());
  c.shell.Print("\n");
  if (*pw != *confirm) return Fail("Password confirmation doesn’t match");
  // The operator sees this same message whatever made the reset fail.
  if (!users.ResetPassword(user, *pw)) return Fail("Password reset failed");
  c.shell.Print("Password successfully reset!\n");
  return Ok();
}

Status getUsers(Context& c) {
  // Listing needs a running server, unlike reset-password and the deletion of users, which test
  // only their slot.
  if (!Running()) {
    c.shell.Print("application is not running\n");
    return Ok();
  }
  const UserSlots& users = CLIServices().users;
  if (!users.UserIDs) return NotAvailable("users");
  std::vector<std::string> ids = users.UserIDs();
  if (ids.empty()) {
    c.shell.Print("users not found\n");
    return Ok();
  }
  std::string out;
  for (const std::string& id : ids) out += id + "\n";
  c.shell.Print(out);
  return Ok();
}

Status deleteUsers(Context& c) {
  const UserSlots& users = CLIServices().users;
  if (!users.DeleteAllUser) return NotAvailable("users");
  c.shell.Print("Are you sure you want to delete all users from the database? (yes/no): ");
  auto answer = ReadAnswer(c);
  if (!answer) return std::unexpected(answer.error());
  // Declining is not an error: an empty line or "no" returns Ok with nothing deleted. Case
  // matters, so "Y" and "YES" decline too.
  if (answer->find("yes") == std::string::npos && *answer != "y") return Ok();
  if (!users.DeleteAllUser()) return Fail("error deleting users");
  c.shell.Print("Deleting users successful\n");
  return Ok();
}

Status enableDebug(Context& c) {
  int64_t level = c.flags.Int("level");
  // Checked on the 64-bit value before the cast below, so narrowing to int can't change it. Level
  // 8 gives "invalid debug level 8: must be between 1 and 7".
  if (level < 1 || level > 7) return Fail(fmt::format("invalid debug level {}: must be between 1 and 7", level));
  const DebugSlots& debug = CLIServices().debug;
  if (!debug.EnableDebugging) return NotAvailable("debugging");
  return debug.EnableDebugging(static_cast<int>(level));
}

Status disableDebug(Context&) {
  const DebugSlots& debug = CLIServices().debug;
  if (!debug.DisableDebugging) return NotAvailable("debugging");
  return debug.DisableDebugging();
}

void addShowCommands(Shell& shell) {
  shell.AddCommand({.name = "show",
                    .help = "show various entities",
                    .usage = "show [flags] <subcommand>",
                    .subcommands = {{.name = "users", .help = "lists users", .run = getUsers}}});
}

void addDebugCommand(Shell& shell) {
  // The flag's default is text, "5", which enableDebug reads as an integer under the same name,
  // "level"; the two names must stay equal.
  shell.AddCommand(
      {.name = "debug",
       .help = "enable or disable debug mode",
       .usage = "debug <subcommand> <flag>",
       .subcommands = {{.name = "enable",
                        .help = "enable debugging",
                        .flags = {{'l', "level", FlagKind::Int, "5", "set debug level to 5 (DEBUG)"}},
                        .run = enableDebug},
                       {.name = "disable", .help = "disable debugging", .run = disableDebug}}});
}

void addDeleteCommands(Shell& shell) {
  shell.AddCommand({.name = "delete",
                    .help = "delete users",
                    .usage = "delete <subcommand>",
                    .subcommands = {{.name = "users", .help = "deletes users in the setup", .run = deleteUsers}}});
}

// Ctrl-C at the prompt: the server keeps running and the prompt stays.
void interruptHandler(Shell&, int) {}

// The operator leaves the shell only through quit (or by ending the input).
Status shellHook(Shell& shell) {
  // StartCLI installs this as the before-run hook. The quit command that remains stops running
  // services before it ends the program.
  shell.RemoveCommand("exit");
  return Ok();
}

}  // namespace
}  // namespace cli

lineedit::ShellOptions ShellSettings() {
  // The style strings are terminal SGR codes: 33;1 is bold yellow for the prompts, 31;1 bold red
  // for errors.
  return {.name = "vaxo",
          .description = "CLI for managing Trellivox VAXO",
          .prompt = {"vaxo » ", "33;1"},
          .continuation = {"... ", "33;1"},
          .error_sgr = "31;1"};
}

bool isTRCLIEnabled() {
  const char* v = std::getenv("ENABLE_TR_CLI_COMMANDS");
  // Only the exact text "true" counts; "1" or "TRUE" leave the commands out. The null test must
  // come first, as a string_view can't be built from a null pointer.
  return v != nullptr && std::string_view(v) == "true";
}

void AddCommands(lineedit::Shell& shell, bool profile_commands) {
  using cli::Command;
  shell.AddCommand({.name = "servers", .help = "displays VAXO system and services status", .run = cli::systemServers});
  shell.AddCommand({.name = "version", .help = "displays current software version", .run = cli::currentVersion});
  shell.AddCommand({.name = "start", .help = "start Trellivox VAXO services", .run = cli::startApp});
  shell.AddCommand({.name = "stop", .help = "stop Trellivox VAXO services", .run = cli::stopApp});
  shell.AddCommand({.name = "restart", .help = "restart of Trellivox VAXO services", .run = cli::restartApp});
  shell.AddCommand({.name = "quit", .help = "exit Trellivox VAXO", .run = cli::quitApp});
  shell.AddCommand({.name = "defaults", .help = "display configuration defaults", .run = cli::defaults});
  // The flag's empty default is what resetPassword recognises as a missing user name.
  shell.AddCommand({.name = "reset-password",
                    .help = "Reset user password",
                    .flags = {{'u', "user", cli::FlagKind::Text, "", "username"}},
                    .run = cli::resetPassword});
  cli::addShowCommands(shell);
  cli::addSimulatorCommands(shell);
  cli::addDebugCommand(shell);
  cli::addDeleteCommands(shell);
  if (profile_commands) cli::addTRCommands(shell);
}

// Without a shell, control goes straight to Graceful. With one, it gets there once Run returns
// without an error; quit ends the program through Exit instead.
void StartCLI() {
  if (!flags::Get().NoShell) {
    auto editor = lineedit::Editor::Open({.name = "vaxo", .history_size = 500});
    if (!editor) {
      std::fprintf(stderr, "error: %s\n", editor.error().Text().c_str());
      CLIServices().Exit(1);
    }
    // The shell holds a plain pointer to the editor, so the editor is declared first and outlives
    // it. Both are destroyed at the end of this block, before Graceful runs.
    lineedit::Shell shell(ShellSettings(), editor->get());
    shell.SetInterruptHandler(cli::interruptHandler);
    shell.SetBeforeRun(cli::shellHook);
    AddCommands(shell, isTRCLIEnabled());
    if (auto st = shell.Run(); !st) {
      std::fprintf(stderr, "error: %s\n", st.error().Text().c_str());
      CLIServices().Exit(1);
    }
  }
  Graceful();
}

}  // namespace vaxo::start
