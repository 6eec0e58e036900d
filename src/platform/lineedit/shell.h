// An interactive command shell on a Terminal: commands with subcommands, typed flags with short and long
// names, help, and the read-run-print loop.
//
//   lineedit::Shell sh({.name = "tool", .description = "CLI for the tool", .prompt = {"tool » ", "33;1"}},
//                      editor.get());
//   sh.AddCommand({.name = "greet", .help = "says hello",
//                  .flags = {{'n', "name", lineedit::FlagKind::Text, "world", "who to greet"}},
//                  .run = [](lineedit::Context& c) {
//                    c.shell.Print(fmt::format("hello {}\n", c.flags.Text("name")));
//                    return base::Ok();
//                  }});
//   auto st = sh.Run();  // until the input ends; fails only when the terminal fails
//
// A line is split into words at blanks and tabs; single and double quotes group words and a backslash
// takes the next character as it is. The first words name a command and its subcommands; then come the
// command's flags: "-n value", "-n=value", "--name value", "--name=value"; a switch ("-h") takes no
// value. Flag parsing stops at "--" or at the first word that is not a flag; words left over are an
// error, since commands take no positional arguments. A line ending in a backslash continues on the
// next line (read at the continuation prompt).
//
// Built in: "help" (lists the commands, or shows one command's help) and "clear" (clears the screen on
// a terminal), and the flag -h/--help on every command. "exit" is also built in, and a program that
// wants to end only through its own command removes it (RemoveCommand) in its before-run hook.
//
// The shell and its handlers run on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/lineedit/lineedit.h"

namespace vaxo::platform::lineedit {

enum class FlagKind { Text, Int, Bool };

struct Flag {
  char short_name = 0;  // 0: long name only
  std::string long_name;
  FlagKind kind = FlagKind::Text;
  std::string default_value;  // as text: "5", "1s", "false"
  std::string help;
};

// The flag values of one command invocation: every flag of the command, given or defaulted.
class FlagValues {
 public:
  // The value of the flag with this long name; "" / 0 / false for a name the command does not have.
  std::string Text(std::string_view long_name) const;
  int64_t Int(std::string_view long_name) const;
  bool Bool(std::string_view long_name) const;

  // Used by the parser.
  void Set(std::string long_name, std::string value) { values_[std::move(long_name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

class Shell;

// What a handler gets: the shell (for output and questions), the parsed flags, and the words after the
// flags (always empty unless the command takes arguments).
struct Context {
  Shell& shell;
  const FlagValues& flags;
  const std::vector<std::string>& args;
};

using Handler = std::function<base::Status(Context&)>;

struct Command {
  std::string name;
  std::string help;   // one line, shown in listings
  std::string usage;  // shown in the command's help; empty: built from the name, flags and subcommands
  std::vector<Flag> flags;
  Handler run;  // empty for a group: it shows its help
  std::vector<Command> subcommands;
  // Words after the flags go to the handler instead of being an error.
  bool takes_args = false;
};

struct ShellOptions {
  std::string name;
  std::string description;
  Prompt prompt;
  Prompt continuation;
  // SGR parameters of the "error: " label (bold red by default).
  std::string error_sgr = "31;1";
};

class Shell {
 public:
  // `terminal` must outlive the shell.
  Shell(ShellOptions options, Terminal* terminal);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Adds a command after those already there. A command of the same name replaces the old one in place.
  void AddCommand(Command command);
  // Removes the top-level command of this name; false when there was none.
  bool RemoveCommand(std::string_view name);
  // The top-level commands in the order they were added, built-ins first.
  const std::vector<Command>& Commands() const { return commands_; }

  // Called on Ctrl-C at the prompt with the number of interrupts in a row (reset by any line).
  void SetInterruptHandler(std::function<void(Shell&, int)> handler) { on_interrupt_ = std::move(handler); }
  // Called once by Run before the first prompt; an error ends Run with that error.
  void SetBeforeRun(std::function<base::Status(Shell&)> hook) { before_run_ = std::move(hook); }

  // Reads, runs and prints until the input ends ("exit" ends it too while it exists). Fails only when
  // the hook or the terminal fails.
  base::Status Run();

  // Runs one command line: an error (of parsing or of the handler) is printed as "error: <text>".
  void Execute(std::string_view line);

  // For handlers.
  void Print(std::string_view text) { terminal_->Write(text); }
  Terminal& terminal() { return *terminal_; }

 private:
  base::Status Dispatch(std::string_view line);
  void PrintError(const base::Error& err);
  void PrintCommandList();
  void PrintCommandHelp(const std::vector<const Command*>& path);
  base::Status Help(const std::vector<std::string>& words);

  ShellOptions options_;
  Terminal* terminal_;
  std::vector<Command> commands_;
  std::function<void(Shell&, int)> on_interrupt_;
  std::function<base::Status(Shell&)> before_run_;
  bool exit_requested_ = false;
};

// Splits a command line into words (blanks and tabs separate; quotes group; backslash escapes). Fails
// with "unterminated quote" or "line ends in an escape" (a backslash at the very end).
base::Result<std::vector<std::string>> SplitWords(std::string_view line);

}  // namespace vaxo::platform::lineedit
